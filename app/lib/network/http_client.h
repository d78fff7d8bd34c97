#pragma once

// The app's HTTP clients: a request record, an answer record, a failure
// record, a transport that moves bytes (Qt Network in the app, a scripted
// one in tests) and a client that runs its interceptors around the
// transport. Clients come from HttpClientFactory, which also lets a
// component (the performance monitor) add an interceptor to every client it
// makes. UI thread only: transports deliver completions on the UI thread,
// never inside send().
//
//   auto client = HttpClientFactory::instance().make({.baseUrl = "https://api.x/"}, {tokenHook, utHook});
//   client->send(std::move(request), [](HttpResult r) { ... });

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/utils/record.h"

namespace app {

struct HttpRequest {
    uint64_t id = 0;  // set by the client; the same for a request's hooks
    std::string method = "POST";
    std::string baseUrl;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // a list value as repeated keys
    std::map<std::string, std::string> headers;              // names in lower case
    std::optional<Json> body;
    std::map<std::string, std::string> extra;  // request extras, e.g. "specHostName"
    int connectTimeoutMs = 15'000;
    int sendTimeoutMs = 30'000;
    int receiveTimeoutMs = 30'000;
    int maxRedirects = 5;

    // baseUrl joined with path ("https://h/" + "/v2/x" → "https://h/v2/x").
    std::string url() const;
    const std::string* header(const std::string& lowerName) const;
};

struct HttpResponse {
    int status = 0;
    std::string reason;                                       // the status line's reason phrase ("Not Found")
    std::map<std::string, std::vector<std::string>> headers;  // names in lower case
    std::string rawBody;
    // The decoded body: JSON when the body reads as JSON, else the text (null when empty).
    Json data;
    const std::string* firstHeader(const std::string& lowerName) const;
    static Json decodeBody(const std::string& raw);
};

enum class HttpFailureKind { connectTimeout, sendTimeout, receiveTimeout, badResponse, cancel, other };
const char* httpFailureKindText(HttpFailureKind kind);

struct KzAppError;

struct HttpError {
    HttpFailureKind kind = HttpFailureKind::other;
    HttpRequest request;
    std::optional<HttpResponse> response;
    std::string message;  // the transport's words
    // Whether the request reached the server: false only when it could not
    // be opened at all (no connection, name or TLS failure).
    bool opened = false;
    // Set by the token interceptor: the app's failure record made from this error.
    std::shared_ptr<const KzAppError> appError;
    std::string toString() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;
using HttpDone = std::function<void(HttpResult)>;

// Moves one request. Implementations call `done` exactly once, on the UI
// thread, in a later turn than send().
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual void send(const HttpRequest& request, HttpDone done) = 0;
};

// A hook around each request of a client. Hooks run in installation order,
// change the request or failure in place and always hand it on: none
// resolves a request itself. Default hooks do nothing.
class HttpInterceptor {
public:
    virtual ~HttpInterceptor() = default;
    virtual void onRequest(HttpRequest& /*request*/) {}
    virtual void onResponse(const HttpRequest& /*request*/, HttpResponse& /*response*/) {}
    virtual void onError(HttpError& /*error*/) {}
};

struct HttpClientOptions {
    std::string baseUrl;
    int connectTimeoutMs = 15'000;
    int sendTimeoutMs = 30'000;
    int receiveTimeoutMs = 30'000;
};

class HttpClient {
public:
    HttpClient(HttpClientOptions options, std::shared_ptr<HttpTransport> transport,
               std::vector<std::shared_ptr<HttpInterceptor>> interceptors);
    const HttpClientOptions& options() const { return _options; }
    // Fills the base URL and time-outs the request leaves open, runs the
    // request hooks, sends, then the answer or error hooks, then `done`.
    void send(HttpRequest request, HttpDone done);

private:
    HttpClientOptions _options;
    std::shared_ptr<HttpTransport> _transport;
    std::vector<std::shared_ptr<HttpInterceptor>> _interceptors;
};

class HttpClientFactory {
public:
    static HttpClientFactory& instance();
    void setTransport(std::shared_ptr<HttpTransport> transport) { _transport = std::move(transport); }
    const std::shared_ptr<HttpTransport>& transport() const { return _transport; }
    // Once the monitor's request recorder is installed, clients made later
    // send through a transport that records each request.
    std::shared_ptr<HttpClient> make(HttpClientOptions options,
                                     std::vector<std::shared_ptr<HttpInterceptor>> interceptors) const;

private:
    std::shared_ptr<HttpTransport> _transport;
};

}  // namespace app
