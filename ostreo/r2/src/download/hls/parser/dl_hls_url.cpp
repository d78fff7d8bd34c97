#include <string>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/utils/url_utils.h"

namespace velora {

namespace {

// A fragment is never part of a request.
std::string hlsUrlFinish(std::string url, std::size_t limit) {
    const std::size_t hash = url.find('#');
    if (hash != std::string::npos) url.resize(hash);
    if (url.size() > limit) url.resize(limit);
    return url;
}

}  // namespace

std::string DLHLSParser::dl_make_absolute_url(std::string_view base, std::string_view relative, std::size_t size) {
    const std::size_t limit = size == 0 ? 0 : size - 1;
    if (base.size() > limit) base = base.substr(0, limit);
    if (relative.size() > limit) relative = relative.substr(0, limit);
    if (base.empty()) return hlsUrlFinish(std::string(relative), limit);

    const std::size_t mark = base.find("://");
    // Where the path of a base with an authority begins ("/" of "h/x"); npos
    // for a base without one, or without a path.
    const std::size_t pathStart = mark == std::string_view::npos ? std::string_view::npos : base.find('/', mark + 3);

    if (mark != std::string_view::npos && relative.starts_with('/')) {
        std::string url;
        if (relative.starts_with("//")) {
            url = base.substr(0, mark + 1);  // scheme and ":"
        } else {
            // Scheme, host and port; a query or fragment right after the host is not kept.
            url = base.substr(0, base.find_first_of("/?#", mark + 3));
        }
        url += relative;
        return hlsUrlFinish(std::move(url), limit);
    }
    if (dl::URLUtils::isAbsoluteUrl(std::string(relative).c_str())) {
        return hlsUrlFinish(std::string(relative), limit);
    }

    std::string url(base.substr(0, base.find_first_of("?#")));
    if (relative.starts_with('?')) return hlsUrlFinish(url + std::string(relative), limit);

    if (mark != std::string_view::npos && (pathStart == std::string_view::npos || pathStart >= url.size())) {
        // "http://h" names the root: its directory is "http://h/".
        url += '/';
    } else {
        const std::size_t slash = url.rfind('/');
        url.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    // The root "/" of a URL with an authority: "../" never climbs above it.
    const std::size_t floor = mark == std::string_view::npos ? std::string::npos : url.find('/', mark + 3);

    bool slashFound = !url.empty();
    while (slashFound && relative.starts_with("../")) {
        if (floor != std::string::npos && url.size() - 1 <= floor) {
            relative.remove_prefix(3);
            continue;
        }
        url.pop_back();
        const std::size_t previous = url.rfind('/');
        const std::string_view last =
            previous == std::string::npos ? std::string_view(url) : std::string_view(url).substr(previous + 1);
        if (last == "..") {
            url.push_back('/');
            break;
        }
        url.resize(previous == std::string::npos ? 0 : previous + 1);
        slashFound = previous != std::string::npos;
        relative.remove_prefix(3);
    }
    url += relative;
    return hlsUrlFinish(std::move(url), limit);
}

}  // namespace velora
