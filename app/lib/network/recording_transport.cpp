/*
 * Reports requests to the performance monitor while another transport does the sending.
 * RecordingTransport starts a timer, forwards the request and, on completion, reports the outcome
 * before handing the unchanged result to the caller. requestUri() supplies the address under which
 * both the start and the answer are reported.
 */
#include "app/lib/network/recording_transport.h"

#include <cstdio>
#include <utility>

#include "app/lib/monitor/request_recorder.h"

namespace app {

namespace {

namespace ha = high_available;

std::string percentEncoded(const std::string& text) {
    std::string out;
    // The loop works on bytes, so "a é" becomes "a%20%C3%A9". The unsigned type keeps bytes above
    // 127 from turning negative and printing more than two digits.
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the closing null.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

class RecordingTransport final : public HttpTransport {
public:
    RecordingTransport(ha::Performance& monitor, std::shared_ptr<HttpTransport> inner)
        : _monitor(monitor), _inner(std::move(inner)) {}

    void send(const HttpRequest& request, HttpDone done) override {
        const std::string uri = requestUri(request);
        auto timer = std::make_shared<ha::RequestTimer>(_monitor, request.method, uri);
        ha::Headers headers(request.headers.begin(), request.headers.end());
        // The callback captures copies and not this object, so it does not depend on the request
        // outliving send().
        _inner->send(request, [timer, uri, method = request.method, headers = std::move(headers),
                               done = std::move(done)](HttpResult result) {
            // A status other than 2xx arrives as an error that carries the response.
            const HttpResponse* response = nullptr;
            if (result) {
                response = &*result;
            } else if (result.error().response) {
                response = &*result.error().response;
            }
            // Reporting comes before done because response points into result, which is moved from
            // below. An error that was opened but has no response is reported as neither.
            if (response != nullptr) {
                timer->response(method, uri, headers, response->status, response->reason);
            } else if (!result.error().opened) {
                timer->failure({true, result.error().message, result.error().toString()});
            }
            done(std::move(result));
        });
    }

private:
    ha::Performance& _monitor;
    std::shared_ptr<HttpTransport> _inner;
};

}  // namespace

std::string requestUri(const HttpRequest& request) {
    std::string uri = request.url();
    char separator = uri.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : request.query) {
        uri += separator + percentEncoded(key) + "=" + percentEncoded(value);
        separator = '&';
    }
    return uri;
}

std::shared_ptr<HttpTransport> recordingTransport(std::shared_ptr<HttpTransport> inner) {
    // The recorder is looked up once per call, so a transport returned before its installation
    // stays unrecorded.
    ha::RequestRecorder* recorder = ha::RequestRecorder::installed();
    if (!inner || recorder == nullptr) return inner;
    return std::make_shared<RecordingTransport>(recorder->monitor(), std::move(inner));
}

}  // namespace app
