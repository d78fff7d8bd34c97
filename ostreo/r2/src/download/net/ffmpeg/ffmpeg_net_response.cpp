/*
 * Turns a status code and raw header text, taken from a URL-layer context or given directly, into
 * a status and a header map. Both constructors fill the map through parseHeaders, and nothing
 * changes it later. Lookups scan it ignoring case, and the keep-alive answer rests on such a
 * lookup.
 */
#include "ostreo/r2/src/download/net/ffmpeg/ffmpeg_net_response.h"

#include <vector>

#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"

namespace net::qo {

FFmpegNetResponse::FFmpegNetResponse(urllayer::URLContext* context) {
    if (context == nullptr) return;
    _status = urllayer::ffurl_get_status_code(context);
    if (const char* text = urllayer::ffurl_get_response_header(context)) parseHeaders(text);
}

FFmpegNetResponse::FFmpegNetResponse(int32_t status, const char* headerText) : _status(status) {
    if (headerText != nullptr) parseHeaders(headerText);
}

void FFmpegNetResponse::parseHeaders(const std::string& text) {
    std::vector<std::string> lines;
    velora::StringUtils::splitString(text, lines, "\n");
    // Text of a single line gives no headers, even with a colon in it. In longer text a first line
    // such as "HTTP/1.1 200 OK" drops out below for want of a colon.
    if (lines.size() < 2) return;
    for (const std::string& line : lines) {
        if (line.empty() || line.find(':') == std::string::npos) continue;
        std::pair<std::string, std::string> header;
        dl::URLUtils::splitHeader(line, header, ":");
        if (!header.first.empty() && !header.second.empty()) _headers.emplace(header.first, header.second);
    }
}

std::string FFmpegNetResponse::getHeaderValue(const std::string& name) const {
    const std::string wanted = velora::StringUtils::toLowerString(name);
    for (const auto& [key, value] : _headers) {
        if (velora::StringUtils::toLowerString(key) == wanted) return value;
    }
    return {};
}

bool FFmpegNetResponse::IsKeepAlive() const {
    // A missing header comes back empty, which is not "close", so keep-alive is the default.
    return velora::StringUtils::toLowerString(getHeaderValue("Connection")) != "close";
}

}  // namespace net::qo
