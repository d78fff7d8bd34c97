// The request recorder over a scripted client: what each outcome records,
// what reaches the caller, and what passes through.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/request_recorder.h"

namespace monitortest {
namespace {

using namespace app::high_available;

// The defaults describe a plain success; a test overwrites the fields before handing the response
// over.
struct ScriptedResponse final : HttpClientResponse {
    int status = 200;
    std::string reason = "OK";
    int statusCode() const override { return status; }
    std::string reasonPhrase() const override { return reason; }
};

// Stands in for the real request under the wrapper. It keeps the close callback instead of
// answering, so a test chooses when the response arrives and how far the clock moves before that.
struct ScriptedRequest final : HttpClientRequest {
    Headers sent{{"accept", "application/json"}};
    std::string target;
    std::string verb;
    // Empty until close() is called on the wrapper, so a test must close the request before
    // invoking this.
    std::function<void(const ResponseOutcome&)> pendingClose;
    std::optional<HttpError> aborted;
    // Kept apart from `aborted`, because an abort without an error leaves that optional empty too.
    bool abortCalled = false;
    const Headers& headers() const override { return sent; }
    std::string uri() const override { return target; }
    std::string method() const override { return verb; }
    void setContentLength(int64_t) override {}
    void setPersistentConnection(bool) override {}
    void setMaxRedirects(int) override {}
    void setFollowRedirects(bool) override {}
    void add(const std::vector<uint8_t>&) override {}
    void addError(const HttpError&) override {}
    void close(std::function<void(const ResponseOutcome&)> done) override { pendingClose = std::move(done); }
    void abort(std::optional<HttpError> error) override {
        abortCalled = true;
        aborted = std::move(error);
    }
};

// Holds back the completion of an opening until a test runs it. One slot is enough as each test
// has at most one opening pending; a second would replace the first.
struct ScriptedClient final : HttpClient {
    std::function<void(const RequestOutcome&)> pendingOpen;
    std::string openedMethod;
    void openUrl(const std::string& method, const std::string& uri,
                 std::function<void(const RequestOutcome&)> done) override {
        // Throws before the completion is stored, like a client that refuses an address outright:
        // "no-host" has no "://" and ends here.
        if (uri.find("://") == std::string::npos) throw std::invalid_argument("no host");
        openedMethod = method;
        pendingOpen = std::move(done);
    }
    void getUrl(const std::string& uri, std::function<void(const RequestOutcome&)> done) override {
        openUrl("GET", uri, std::move(done));
    }
    bool autoUncompress() const override { return true; }
    void setAutoUncompress(bool) override {}
    int64_t connectionTimeoutMs() const override { return 1; }
    void setConnectionTimeoutMs(int64_t) override {}
    int64_t idleTimeoutMs() const override { return 2; }
    void setIdleTimeoutMs(int64_t) override {}
    void close(bool) override {}
};

// Plays the override that was in force before the recorder. It hands out the same client each
// time, so a test can reach the completion stored by a client it obtained through the recorder's
// override.
struct Platform final : HttpOverrides {
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<HttpClient> createHttpClient() override { return client; }
    std::string findProxyFromEnvironment(const std::string&,
                                         const std::optional<std::map<std::string, std::string>>&) override {
        return "PROXY here:1";
    }
};

// The collector and recorder are declared after the monitor they refer to, so they are destroyed
// before it. Time moves only when a test advances the fake clock, which makes exact durations
// checkable.
struct Requests : ::testing::Test {
    std::shared_ptr<FakeMonitorClock> clock = std::make_shared<FakeMonitorClock>();
    Performance monitor{clock};
    std::shared_ptr<Platform> platform = std::make_shared<Platform>();
    std::unique_ptr<RequestRecorder> recorder;
    std::unique_ptr<Collector> out;
    void SetUp() override {
        // Must come before the recorder is built: its constructor wraps whatever override is in
        // force at that moment.
        HttpOverrides::setGlobal(platform);
        recorder = std::make_unique<RequestRecorder>(monitor);
        out = std::make_unique<Collector>(monitor, typesOf<RequestUploadData>());
    }
    void TearDown() override {
        // The recorder goes first, since its destructor puts `platform` back as the global
        // override; clearing the global afterwards leaves nothing behind for the next test.
        recorder.reset();
        HttpOverrides::setGlobal(nullptr);
    }
    // Plays a whole successful opening that takes 3 ms and returns the wrapper the caller would
    // get, while `inner` keeps the scripted request beneath it.
    std::shared_ptr<HttpClientRequest> open(const std::string& uri) {
        auto client = HttpOverrides::current()->createHttpClient();
        std::shared_ptr<HttpClientRequest> opened;
        // The callback writes to a local variable, so the completion has to run before this method
        // returns, as it does below.
        client->getUrl(uri, [&opened](const RequestOutcome& r) { opened = r ? *r : nullptr; });
        clock->advanceMs(3);
        inner = std::make_shared<ScriptedRequest>();
        inner->target = uri;
        inner->verb = "GET";
        platform->client->pendingOpen(RequestOutcome(inner));
        return opened;
    }
    std::shared_ptr<ScriptedRequest> inner;
};

TEST_F(Requests, AResponseIsRecordedWithItsStatusLine) {
    auto request = open("http://127.0.0.1:1/missing?q=1");
    ASSERT_TRUE(request);
    std::shared_ptr<HttpClientResponse> seen;
    request->close([&seen](const ResponseOutcome& r) { seen = r ? *r : nullptr; });
    // Added to the 3 ms spent in open(), this makes the 43 ms expected below: the time covers
    // opening as well as waiting for the answer.
    clock->advanceMs(40);
    auto response = std::make_shared<ScriptedResponse>();
    response->status = 404;
    response->reason = "Not Found";
    inner->pendingClose(ResponseOutcome(response));
    EXPECT_EQ(seen, response);
    const auto records = out->of<RequestUploadData>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->statusCode, 404);
    EXPECT_EQ(records[0]->message, "status 404: Not Found");
    EXPECT_EQ(records[0]->uri, "http://127.0.0.1:1/missing?q=1");
    // The upper-case form comes from the scripted request's `verb`; the wrapper's getUrl itself
    // labels the request "get".
    EXPECT_EQ(records[0]->method, "GET");
    EXPECT_EQ(records[0]->responseTime, 43);  // from opening on
    EXPECT_EQ(records[0]->headers, inner->sent);
}

// The caller sees the full error, while the record keeps only the socket error's short message,
// without the "SocketException: " prefix.
TEST_F(Requests, AFailureToOpenIsRecordedAndPassedOnUnchanged) {
    auto client = HttpOverrides::current()->createHttpClient();
    std::optional<HttpError> seen;
    client->openUrl("post", "http://127.0.0.1:1/x", [&seen](const RequestOutcome& r) {
        if (!r) seen = r.error();
    });
    clock->advanceMs(7);
    platform->client->pendingOpen(
        RequestOutcome(std::unexpected(HttpError{true, "Connection refused", "SocketException: Connection refused"})));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, "SocketException: Connection refused");
    const auto records = out->of<RequestUploadData>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->statusCode, -1);
    EXPECT_EQ(records[0]->message, "Connection refused");
    EXPECT_EQ(records[0]->method, "post");
    EXPECT_EQ(records[0]->responseTime, 7);
    // Absent, not merely empty: no request was ever opened whose headers could be copied.
    EXPECT_FALSE(records[0]->headers);
}

// Covers two ways to end without a record: a request that opened but got an error in place of a
// response, and an opening that throws before its timer exists.
TEST_F(Requests, NoResponseNoRecordAndRefusedAtOnceNotRecorded) {
    auto request = open("http://127.0.0.1:1/slow");
    request->close([](const ResponseOutcome&) {});
    inner->pendingClose(ResponseOutcome(std::unexpected(HttpError{false, "", "timed out"})));
    auto client = HttpOverrides::current()->createHttpClient();
    EXPECT_THROW(client->getUrl("no-host", [](const RequestOutcome&) {}), std::invalid_argument);
    EXPECT_TRUE(out->records.empty());
}

// The call is made on the wrapper and checked on the scripted request, so both the call and its
// error must have been forwarded.
TEST_F(Requests, AbortReachesTheWrappedRequest) {
    auto request = open("http://127.0.0.1:1/cancel-me");
    request->abort(HttpError{false, "", "cancelled"});
    EXPECT_TRUE(inner->abortCalled);
    ASSERT_TRUE(inner->aborted);
    EXPECT_EQ(inner->aborted->text, "cancelled");
}

// Both answers come from the earlier layer: the proxy string from `platform` through the
// recorder's override, and the 2 from the scripted client through its wrapper.
TEST_F(Requests, TheEarlierOverrideStillDecides) {
    EXPECT_EQ(HttpOverrides::current()->findProxyFromEnvironment("http://x", std::nullopt), "PROXY here:1");
    EXPECT_EQ(HttpOverrides::current()->createHttpClient()->idleTimeoutMs(), 2);
}

TEST_F(Requests, AFailingUploaderDoesNotReachTheCaller) {
    struct Thrower final : BaseUploader {
        void upload(const std::shared_ptr<BaseUploadData>&) override { throw std::runtime_error("uploader"); }
    } thrower;
    // Registered for the same record type as the collector, so the response's record reaches it
    // and makes it throw in the middle of the completion.
    monitor.dataCenter().registerUploader(&thrower, typesOf<RequestUploadData>());
    auto request = open("http://127.0.0.1:1/");
    bool answered = false;
    request->close([&answered](const ResponseOutcome&) { answered = true; });
    EXPECT_NO_THROW(inner->pendingClose(ResponseOutcome(std::make_shared<ScriptedResponse>())));
    // The record is pushed before the caller's callback, so this holds only if the exception was
    // stopped on the way.
    EXPECT_TRUE(answered);
}

// Uses the timer with no wrapped client. As the error is not a socket error, the record takes
// `text`; `message` is empty here and would show a wrong choice.
TEST_F(Requests, ATimerServesAnotherClientLayer) {
    RequestTimer timer(monitor, "GET", "http://127.0.0.1:1/x");
    clock->advanceMs(9);
    timer.failure(HttpError{false, "", "HttpException: bad"});
    const auto records = out->of<RequestUploadData>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->message, "HttpException: bad");
    EXPECT_EQ(records[0]->responseTime, 9);
}

// Also checks that the static accessor finds the recorder built in SetUp, which is how code
// without a reference to it can report a handshake.
TEST_F(Requests, TheHandshakeIsRecorded) {
    ASSERT_EQ(RequestRecorder::installed(), recorder.get());
    recorder->recordHandshake("ws://127.0.0.1:1/socket", {}, 101, "Switching Protocols", 5);
    const auto records = out->of<RequestUploadData>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->statusCode, 101);
}

}  // namespace
}  // namespace monitortest
