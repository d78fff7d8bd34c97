/*
 * Wraps the clients, and the requests they open, so that one timer follows a request through its
 * life: the client starts it on opening, the wrapped request carries it on, and the answer to
 * close() stops it and pushes the record. A record is pushed before the caller's own callback
 * runs. The override in force, the platform's client maker and the current recorder are
 * process-wide statics. A recorder layers its override over the one in force when it is built, so
 * an override that should be wrapped must be set first.
 */
#include "app/lib/monitor/request_recorder.h"

#include <utility>

#include "app/lib/monitor/log.h"

namespace app::high_available {

namespace {

// A function-local static is built on first use, so a call from another static initialiser finds
// it ready. The reference lets the setter assign through it.
std::shared_ptr<HttpOverrides>& globalOverrides() {
    static std::shared_ptr<HttpOverrides> overrides;
    return overrides;
}

std::shared_ptr<HttpOverrides>& platformOverrides() {
    static std::shared_ptr<HttpOverrides> platform;
    return platform;
}

// Not an owner: the recorder's constructor stores its own address here and its destructor clears
// it.
RequestRecorder*& installedRecorder() {
    static RequestRecorder* recorder = nullptr;
    return recorder;
}

// Gives the layer's own clients; with no layer registered, none.
class DefaultHttpOverrides final : public HttpOverrides {
public:
    std::shared_ptr<HttpClient> createHttpClient() override {
        auto platform = platformDefault();
        // The null travels on: MyHttpOverrides returns it unwrapped, so a caller of
        // createHttpClient() has to be ready for no client.
        return platform ? platform->createHttpClient() : nullptr;
    }
    std::string findProxyFromEnvironment(const std::string& url,
                                         const std::optional<std::map<std::string, std::string>>& env) override {
        auto platform = platformDefault();
        // DIRECT is the proxy-configuration word for connecting without a proxy.
        return platform ? platform->findProxyFromEnvironment(url, env) : "DIRECT";
    }
};

void pushGuarded(Performance& monitor, std::shared_ptr<RequestUploadData> record) {
    // A completion is a toolkit entry point: nothing the uploaders throw
    // may reach the caller's request.
    monitor.guarded("request record", [&] { monitor.dataCenter().push(std::move(record)); });
}

class HttpClientRequestWithChecker final : public HttpClientRequest {
public:
    // `inner` must not be null, since every call is forwarded without a check; addCheck wraps only
    // a request it has tested. The timer is shared because the close completion may outlive this
    // wrapper.
    HttpClientRequestWithChecker(std::shared_ptr<HttpClientRequest> inner, std::shared_ptr<RequestTimer> timer)
        : _inner(std::move(inner)), _timer(std::move(timer)) {}
    const Headers& headers() const override { return _inner->headers(); }
    std::string uri() const override { return _inner->uri(); }
    std::string method() const override { return _inner->method(); }
    void setContentLength(int64_t length) override { _inner->setContentLength(length); }
    void setPersistentConnection(bool on) override { _inner->setPersistentConnection(on); }
    void setMaxRedirects(int count) override { _inner->setMaxRedirects(count); }
    void setFollowRedirects(bool on) override { _inner->setFollowRedirects(on); }
    void add(const std::vector<uint8_t>& bytes) override { _inner->add(bytes); }
    void addError(const HttpError& error) override { _inner->addError(error); }
    // Cancellations and time-outs of the caller must reach the real request.
    void abort(std::optional<HttpError> error) override { _inner->abort(std::move(error)); }

    // The headers are copied at this point, so the record shows them as they stood when the
    // request was sent.
    void close(std::function<void(const ResponseOutcome&)> done) override {
        // What the record needs is taken now: the completion must not hold
        // the request it belongs to.
        _inner->close([timer = _timer, uri = _inner->uri(), method = _inner->method(), headers = _inner->headers(),
                       done = std::move(done)](const ResponseOutcome& outcome) {
            // A failed or null response leaves no record and does not stop the timer; the caller
            // still gets the outcome as it came.
            if (outcome && *outcome) {
                timer->response(method, uri, headers, (*outcome)->statusCode(), (*outcome)->reasonPhrase());
            }
            if (done) done(outcome);
        });
    }

private:
    std::shared_ptr<HttpClientRequest> _inner;
    std::shared_ptr<RequestTimer> _timer;
};

class HttpClientWithChecker final : public HttpClient {
public:
    HttpClientWithChecker(Performance& monitor, std::shared_ptr<HttpClient> inner)
        : _monitor(monitor), _inner(std::move(inner)) {}
    void openUrl(const std::string& method, const std::string& uri,
                 std::function<void(const RequestOutcome&)> done) override {
        // Capturing `this` is enough here, because addCheck runs the opening function before it
        // returns and does not keep it.
        addCheck(method, uri, std::move(done),
                 [this, method, uri](auto callback) { _inner->openUrl(method, uri, std::move(callback)); });
    }
    void getUrl(const std::string& uri, std::function<void(const RequestOutcome&)> done) override {
        // The lower-case "get" shows up only in the record of a failed opening. A response record
        // takes the method from the inner request, which may spell it "GET".
        addCheck("get", uri, std::move(done), [this, uri](auto callback) { _inner->getUrl(uri, std::move(callback)); });
    }
    bool autoUncompress() const override { return _inner->autoUncompress(); }
    void setAutoUncompress(bool on) override { _inner->setAutoUncompress(on); }
    int64_t connectionTimeoutMs() const override { return _inner->connectionTimeoutMs(); }
    void setConnectionTimeoutMs(int64_t ms) override { _inner->setConnectionTimeoutMs(ms); }
    int64_t idleTimeoutMs() const override { return _inner->idleTimeoutMs(); }
    void setIdleTimeoutMs(int64_t ms) override { _inner->setIdleTimeoutMs(ms); }
    void close(bool force) override { _inner->close(force); }

private:
    using Open = std::function<void(std::function<void(const RequestOutcome&)>)>;
    // The completion has to exist before the timer does, so both sides share a slot that is filled
    // later: normally once `open` returns, or by the completion itself if that runs first. If
    // `open` throws, the slot stays empty and nothing is pushed.
    void addCheck(const std::string& method, const std::string& uri, std::function<void(const RequestOutcome&)> done,
                  const Open& open) {
        // The inner operation starts first: a request refused at once
        // throws to the caller and is not recorded.
        auto timer = std::make_shared<std::shared_ptr<RequestTimer>>();
        // The completion may run after this client wrapper is gone, so it takes the monitor's
        // address and not `this`. The monitor must outlive the pending requests.
        Performance* monitor = &_monitor;
        open([timer, monitor, method, uri, done = std::move(done)](const RequestOutcome& outcome) {
            // A client that answers inside the call itself.
            if (!*timer) *timer = std::make_shared<RequestTimer>(*monitor, method, uri);
            if (outcome && *outcome) {
                if (done) done(RequestOutcome(std::make_shared<HttpClientRequestWithChecker>(*outcome, *timer)));
                return;
            }
            // Only an error is recorded. A successful outcome holding a null request gets here too
            // and is passed on without a record.
            if (!outcome) (*timer)->failure(outcome.error());
            if (done) done(outcome);
        });
        // The usual case: timing starts as the opening call returns, so time spent inside that
        // call is not counted. A timer made by an early completion is kept.
        if (!*timer) *timer = std::make_shared<RequestTimer>(_monitor, method, uri);
    }

    Performance& _monitor;
    std::shared_ptr<HttpClient> _inner;
};

}  // namespace

// Construction starts the stopwatch, so build the timer at the moment of opening.
RequestTimer::RequestTimer(Performance& monitor, std::string method, std::string uri)
    : _monitor(monitor), _method(std::move(method)), _uri(std::move(uri)), _stopwatch(monitor.clock()) {
    _stopwatch.start();
}

// Method and address come from the caller, not from the values kept at opening. Stopping first
// fixes the time before the record is built; status 404 with reason "Not Found" gives the message
// "status 404: Not Found".
void RequestTimer::response(const std::string& method, const std::string& uri, const Headers& headers, int statusCode,
                            const std::string& reason) {
    _stopwatch.stop();
    pushGuarded(_monitor, std::make_shared<RequestUploadData>(_monitor.nowMs(), uri, method,
                                                              "status " + std::to_string(statusCode) + ": " + reason,
                                                              statusCode, _stopwatch.elapsedMs(), headers));
}

// With no response to draw on, the record uses the method and address kept at opening, and its
// headers are absent rather than empty.
void RequestTimer::failure(const HttpError& error) {
    // The stopwatch keeps running: only a response stops it.
    pushGuarded(_monitor, std::make_shared<RequestUploadData>(_monitor.nowMs(), _uri, _method,
                                                              error.isSocketError ? error.message : error.text, -1,
                                                              _stopwatch.elapsedMs(), std::nullopt));
}

std::shared_ptr<HttpOverrides> HttpOverrides::current() { return globalOverrides(); }
void HttpOverrides::setGlobal(std::shared_ptr<HttpOverrides> overrides) { globalOverrides() = std::move(overrides); }
// DefaultHttpOverrides looks this up on each call, so the platform's maker may be registered after
// a recorder is built.
void HttpOverrides::setPlatformDefault(std::shared_ptr<HttpOverrides> platform) {
    platformOverrides() = std::move(platform);
}
std::shared_ptr<HttpOverrides> HttpOverrides::platformDefault() { return platformOverrides(); }

std::shared_ptr<HttpClient> MyHttpOverrides::createHttpClient() {
    auto inner = _previous->createHttpClient();
    if (!inner) return nullptr;
    return std::make_shared<HttpClientWithChecker>(_monitor, std::move(inner));
}

RequestRecorder::RequestRecorder(Performance& monitor) : BaseRecorder(monitor) {
    subscribeTo({});
    auto previous = HttpOverrides::current();
    // Guarantees the non-null `previous` that MyHttpOverrides dereferences unchecked.
    if (!previous) previous = std::make_shared<DefaultHttpOverrides>();
    _previous = previous;
    _mine = std::make_shared<MyHttpOverrides>(monitor, std::move(previous));
    HttpOverrides::setGlobal(_mine);
    installedRecorder() = this;
}

// Each undo step first checks that this recorder's value is still in force, so a recorder or
// override installed later is not displaced.
RequestRecorder::~RequestRecorder() {
    if (installedRecorder() == this) installedRecorder() = nullptr;
    // Only a monitor that goes away (tests) takes its override back.
    if (HttpOverrides::current() == _mine) HttpOverrides::setGlobal(_previous);
}

RequestRecorder* RequestRecorder::installed() { return installedRecorder(); }

// The caller measures the time, so no RequestTimer is involved. The method is fixed because a
// WebSocket handshake over HTTP/1.1 is a GET request.
void RequestRecorder::recordHandshake(const std::string& uri, const Headers& headers, int statusCode,
                                      const std::string& reason, int64_t elapsedMs) {
    pushGuarded(_monitor, std::make_shared<RequestUploadData>(_monitor.nowMs(), uri, "get",
                                                              "status " + std::to_string(statusCode) + ": " + reason,
                                                              statusCode, elapsedMs, headers));
}

}  // namespace app::high_available
