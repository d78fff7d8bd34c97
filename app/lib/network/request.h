#pragma once

// The app's one front to the drive REST service: every call is a POST with
// a JSON body and the app's identification headers, sent through a cached
// client per endpoint; failures become KzAppError with a user-facing text,
// and an invalid access token is refreshed through the account service, one
// refresh at a time. Nothing here logs a token: headers and bodies are
// redacted before they reach a log line. UI thread only.
//
//   Request::instance().post("/v2/user/get", Json::object(), opts, [](RestResult r) { ... });

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/network/http_client.h"

namespace app {

// Service error codes to user-facing texts.
struct NetworkErrorUtils {
    static std::string covertMessage(const std::optional<std::string>& code);
};

struct KzAppError {
    HttpRequest request;
    std::optional<HttpResponse> response;
    std::string message;  // the user-facing text
    HttpFailureKind type = HttpFailureKind::other;
    std::string underlying;

    // Logs the failed request and answer (redacted) and picks the text.
    static KzAppError from(const HttpError& error);
    std::optional<std::string> errorCode() const;
    std::optional<std::string> localizedErrorMsg() const;
    std::optional<std::string> errorMessage() const;
    std::optional<std::string> requestId() const;
    std::string toString() const;
};

// What a REST call fails with: the app's record, another client failure, or
// a failure before sending (the empty path) or after it (an answer of the
// wrong shape).
struct RestError {
    std::optional<HttpError> client;
    std::string text;  // without a client failure: why
    const KzAppError* app() const { return client && client->appError ? client->appError.get() : nullptr; }
    std::string toString() const;
    // One line for a log: what went wrong on the wire and the service's code
    // ("status 503 (text/html): 网络请求失败", "status 401 AccessTokenInvalid: …").
    std::string cause() const;
};

template <class T>
using RestResult = std::expected<T, RestError>;
using RestDone = std::function<void(RestResult<Json>)>;

enum class WkzClientType { token, biz };

struct RequestOptions {
    std::string baseUrl;
    std::map<std::string, std::string> headers;  // lower-case names
    std::map<std::string, std::string> extra;
};

class Request {
public:
    static Request& instance();

    void post(std::string path, std::optional<Json> data, std::optional<RequestOptions> options, RestDone done);

    std::shared_ptr<HttpClient> getClient(WkzClientType type, const std::string& baseUrl = "");
    RequestOptions getRequestOptions(std::optional<RequestOptions> options) const;
    std::string getSpecHost(const std::optional<RequestOptions>& options) const;
    static std::string canaryHeaderValue();
    static std::string uaHeaderValue();
    static std::map<std::string, std::string> imageHeader();

    // Drops every cached client and tells the offline listeners.
    void freeClient();
    void onOffline(std::function<void()> listener) { _offlineListeners.push_back(std::move(listener)); }
    size_t cachedClients() const { return _clients.size(); }
    bool refreshInFlight() const { return _refreshing; }
    int refreshesStarted() const { return _refreshesStarted; }
    // Forgets clients, listeners and any refresh (tests).
    void reset();

    // The token hook's entry: a refresh for `failed`, or a wait for the one
    // already running; `failed` is sent again once it succeeds.
    void refreshFor(const HttpRequest& failed);

private:
    void finishRefresh(const HttpResult& answer);

    std::map<std::string, std::shared_ptr<HttpClient>> _clients;
    std::vector<std::function<void()>> _offlineListeners;
    bool _refreshing = false;
    int _refreshesStarted = 0;
    std::deque<HttpRequest> _waitingForRefresh;
};

// "authorization" from the stored user, time-outs, "needSync" removed.
class TokenInterceptorsWrapper final : public HttpInterceptor {
public:
    explicit TokenInterceptorsWrapper(WkzClientType client) : _client(client) {}
    void onRequest(HttpRequest& request) override;
    void onError(HttpError& error) override;

private:
    WkzClientType _client;
};

// "addition_data" in every body.
class UTInterceptorsWrapper final : public HttpInterceptor {
public:
    void onRequest(HttpRequest& request) override;

private:
    Json _additionalData = Json::object();
};

// Failures of the refresh call itself: may end the session.
class OfflineInterceptorsWrapper final : public HttpInterceptor {
public:
    void onError(HttpError& error) override;
};

}  // namespace app
