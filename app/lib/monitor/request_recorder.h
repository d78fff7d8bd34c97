#pragma once

// The request recorder: a process-wide HTTP client factory override whose
// clients wrap the ones the previous override makes, and time each request
// from opening to the response head (or to the failure to open). Each
// measurement becomes a RequestUploadData. Everything else, abort included,
// passes straight to the wrapped client and request. The app's HTTP layer
// makes its clients through HttpOverrides::current(); its socket client
// reports its WebSocket handshake through recordHandshake. UI thread only
// (completions arrive on the UI loop).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/monitor/clock.h"
#include "app/lib/monitor/records.h"
#include "app/lib/monitor/recorders.h"

namespace app::high_available {

struct HttpError {
    bool isSocketError = false;
    std::string message;  // a socket error's own message
    std::string text;     // the error's full text form
};

class HttpClientResponse {
public:
    virtual ~HttpClientResponse() = default;
    virtual int statusCode() const = 0;
    virtual std::string reasonPhrase() const = 0;
};

using ResponseOutcome = std::expected<std::shared_ptr<HttpClientResponse>, HttpError>;

class HttpClientRequest {
public:
    virtual ~HttpClientRequest() = default;
    virtual const Headers& headers() const = 0;
    virtual std::string uri() const = 0;
    virtual std::string method() const = 0;
    virtual void setContentLength(int64_t length) = 0;
    virtual void setPersistentConnection(bool on) = 0;
    virtual void setMaxRedirects(int count) = 0;
    virtual void setFollowRedirects(bool on) = 0;
    virtual void add(const std::vector<uint8_t>& bytes) = 0;
    virtual void addError(const HttpError& error) = 0;
    // Sends the request; `done` gets the response head or the failure.
    virtual void close(std::function<void(const ResponseOutcome&)> done) = 0;
    virtual void abort(std::optional<HttpError> error) = 0;
};

using RequestOutcome = std::expected<std::shared_ptr<HttpClientRequest>, HttpError>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // May throw at once for a request it refuses outright (no host, an
    // unsupported scheme); later failures come through `done`.
    virtual void openUrl(const std::string& method, const std::string& uri,
                         std::function<void(const RequestOutcome&)> done) = 0;
    virtual void getUrl(const std::string& uri, std::function<void(const RequestOutcome&)> done) = 0;
    virtual bool autoUncompress() const = 0;
    virtual void setAutoUncompress(bool on) = 0;
    virtual int64_t connectionTimeoutMs() const = 0;
    virtual void setConnectionTimeoutMs(int64_t ms) = 0;
    virtual int64_t idleTimeoutMs() const = 0;
    virtual void setIdleTimeoutMs(int64_t ms) = 0;
    virtual void close(bool force) = 0;
};

class HttpOverrides {
public:
    virtual ~HttpOverrides() = default;
    virtual std::shared_ptr<HttpClient> createHttpClient() = 0;
    virtual std::string findProxyFromEnvironment(const std::string& url,
                                                 const std::optional<std::map<std::string, std::string>>& env) = 0;
    // The override in force (none until one is installed).
    static std::shared_ptr<HttpOverrides> current();
    static void setGlobal(std::shared_ptr<HttpOverrides> overrides);
    // The layer's own client maker, used when no override is in force.
    static void setPlatformDefault(std::shared_ptr<HttpOverrides> platform);
    static std::shared_ptr<HttpOverrides> platformDefault();
};

// One request's measurement, from opening to the response head or to the
// failure to open; each ends in one RequestUploadData (what the uploaders
// throw is logged and dropped). A client layer not built on the interfaces
// above (a transport decorator) uses it directly:
//
//   auto timer = std::make_shared<RequestTimer>(Performance::instance(), "GET", url);
//   ... timer->response("GET", url, headers, 404, "Not Found");  // or timer->failure(error)
class RequestTimer {
public:
    RequestTimer(Performance& monitor, std::string method, std::string uri);
    void response(const std::string& method, const std::string& uri, const Headers& headers, int statusCode,
                  const std::string& reason);
    // A socket error's own message, else the error's text form; status -1.
    void failure(const HttpError& error);
    // Whole milliseconds since opening (the stopwatch stops at a response).
    int64_t elapsedMs() const { return _stopwatch.elapsedMs(); }

private:
    Performance& _monitor;
    std::string _method;
    std::string _uri;
    Stopwatch _stopwatch;
};

class RequestRecorder final : public BaseRecorder {
public:
    explicit RequestRecorder(Performance& monitor);
    ~RequestRecorder() override;
    // The socket client's handshake answer (101 when it switched).
    void recordHandshake(const std::string& uri, const Headers& headers, int statusCode, const std::string& reason,
                         int64_t elapsedMs);
    static RequestRecorder* installed();
    Performance& monitor() const { return _monitor; }

private:
    std::shared_ptr<HttpOverrides> _previous;
    std::shared_ptr<HttpOverrides> _mine;
};

// The override the recorder installs; `previous` is never none.
class MyHttpOverrides final : public HttpOverrides {
public:
    MyHttpOverrides(Performance& monitor, std::shared_ptr<HttpOverrides> previous)
        : _monitor(monitor), _previous(std::move(previous)) {}
    std::shared_ptr<HttpClient> createHttpClient() override;
    std::string findProxyFromEnvironment(const std::string& url,
                                         const std::optional<std::map<std::string, std::string>>& env) override {
        return _previous->findProxyFromEnvironment(url, env);
    }
    const std::shared_ptr<HttpOverrides>& previous() const { return _previous; }

private:
    Performance& _monitor;
    std::shared_ptr<HttpOverrides> _previous;
};

}  // namespace app::high_available
