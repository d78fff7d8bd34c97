#pragma once

// The response of a network request: status and headers taken from an open
// URL-layer context right after its header was read. Lives for one delegate
// call on the request's loop; not shared between threads.

#include <string>

#include "ostreo/r2/src/download/net/i_request.h"

namespace net::urllayer {
struct URLContext;
}

namespace net::qo {

class FFmpegNetResponse final : public IResponse {
public:
    // Without a context: status 0 and no headers.
    explicit FFmpegNetResponse(urllayer::URLContext* context);
    // From a status and raw header text (lines separated by "\n").
    FFmpegNetResponse(int32_t status, const char* headerText);

    int32_t GetHttpStatusCode() const override { return _status; }
    std::string GetHttpStatusText() const override { return std::to_string(_status); }
    HeaderMap GetResponseHeaders() const override { return _headers; }
    bool EnumerateHeaderLines(size_t&, std::string&, std::string&) const override { return false; }
    bool WasCached() const override { return false; }
    int64_t GetReceivedBytesCount() const override { return 0; }
    std::string Negotiated_protocol() const override { return {}; }
    std::string Proxy() const override { return {}; }
    std::string GetStatusLine() const override { return {}; }
    // False only for "Connection: close" (any case).
    bool IsKeepAlive() const override;

    // First header whose name equals name ignoring case; empty when none.
    std::string getHeaderValue(const std::string& name) const;

private:
    void parseHeaders(const std::string& text);

    HeaderMap _headers;
    int32_t _status = 0;
};

}  // namespace net::qo
