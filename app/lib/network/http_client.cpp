/*
 * Sends requests through a replaceable transport and shows each one to a list of interceptors on
 * the way out and back. The factory puts the recording transport around its own, so clients made
 * there go through it. Requests resolve their own address, and bodies decode leniently to JSON.
 */
#include "app/lib/network/http_client.h"

#include <stdexcept>

#include "app/lib/network/recording_transport.h"

namespace app {

std::string HttpRequest::url() const {
    if (path.starts_with("http://") || path.starts_with("https://")) return path;
    std::string base = baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return path.starts_with("/") ? base + path : base + "/" + path;
}

// The name is looked up as given, so the caller must pass it in lower case. The pointer is good
// only while the header entry exists.
const std::string* HttpRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? nullptr : &it->second;
}

const std::string* HttpResponse::firstHeader(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() || it->second.empty() ? nullptr : &it->second.front();
}

Json HttpResponse::decodeBody(const std::string& raw) {
    if (raw.empty()) return nullptr;
    // The last argument turns parse exceptions off, so text that is not JSON comes back as a plain
    // string, while "12" becomes a number.
    Json json = Json::parse(raw, nullptr, false);
    if (json.is_discarded()) return raw;
    return json;
}

const char* httpFailureKindText(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::connectTimeout:
            return "connectionTimeout";
        case HttpFailureKind::sendTimeout:
            return "sendTimeout";
        case HttpFailureKind::receiveTimeout:
            return "receiveTimeout";
        case HttpFailureKind::badResponse:
            return "badResponse";
        case HttpFailureKind::cancel:
            return "cancel";
        case HttpFailureKind::other:
            return "unknown";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

std::string HttpError::toString() const {
    std::string text = std::string("HttpError [") + httpFailureKindText(kind) + "]: " + message;
    if (response) text += " (status " + std::to_string(response->status) + ")";
    return text;
}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<HttpTransport> transport,
                       std::vector<std::shared_ptr<HttpInterceptor>> interceptors)
    : _options(std::move(options)), _transport(std::move(transport)), _interceptors(std::move(interceptors)) {
    if (!_transport) throw std::logic_error("an HTTP client needs a transport");
}

void HttpClient::send(HttpRequest request, HttpDone done) {
    static uint64_t nextId = 0;
    // The counter is shared by all clients and starts at 1. It is not synchronised, so sends must
    // not run in parallel.
    request.id = ++nextId;
    if (request.baseUrl.empty()) request.baseUrl = _options.baseUrl;
    for (auto& hook : _interceptors) hook->onRequest(request);
    // The completion owns copies of the hooks and of the request as the hooks left it, so the
    // client may be destroyed while a send is pending.
    auto interceptors = _interceptors;
    _transport->send(request, [request, interceptors, done = std::move(done)](HttpResult result) {
        if (result) {
            for (auto& hook : interceptors) hook->onResponse(request, *result);
        } else {
            // Filled in first, so that the error hooks and the caller can see which request
            // failed.
            result.error().request = request;
            for (auto& hook : interceptors) hook->onError(result.error());
        }
        done(std::move(result));
    });
}

HttpClientFactory& HttpClientFactory::instance() {
    static HttpClientFactory factory;
    return factory;
}

std::shared_ptr<HttpClient> HttpClientFactory::make(HttpClientOptions options,
                                                    std::vector<std::shared_ptr<HttpInterceptor>> interceptors) const {
    return std::make_shared<HttpClient>(std::move(options), recordingTransport(_transport), std::move(interceptors));
}

}  // namespace app
