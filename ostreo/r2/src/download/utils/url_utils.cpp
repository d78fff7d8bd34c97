/*
 * Joins, splits, tests and redacts URL text by searching for a few marker strings, with no parsed
 * form in between. Most helpers look for the first "://" and take the authority to start three
 * bytes behind it; the first "/" from there begins the path. Nothing is shared between calls
 * except constants, so the order of calls is free. The helpers that repair a scheme, switch to
 * https or drop a port edit the caller's string, while the joining and redacting ones build a new
 * one.
 */
#include "ostreo/r2/src/download/utils/url_utils.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ostreo/r2/src/download/utils/percent_decode.h"
#include "ostreo/r2/src/download/utils/string_utils.h"

namespace dl {

using velora::StringUtils;

const std::string URLUtils::PROTOCOL_CACHED_FILE = "cachedfile://";

namespace {

// Exclusive limit for the index of "://": a scheme of 19 characters passes, one of 20 does not. It
// keeps isFullURL and getDomainAndPath from taking a "://" far inside the text for the end of a
// scheme.
constexpr std::size_t kMaxSchemeMark = 20;

// Where the authority starts: behind the first "://", or 0 without one.
std::size_t authorityStart(const std::string& url) {
    const std::size_t p = url.find("://");
    // The test for npos comes first because npos + 3 would wrap around to 2.
    return p == std::string::npos ? 0 : p + 3;
}

// The base's directory, ending in "/".
std::string directoryOf(const std::string& base, std::size_t authority) {
    const std::size_t slash = base.rfind('/');
    if (slash != std::string::npos && slash >= authority) return base.substr(0, slash + 1);
    return base + "/";
}

}  // namespace

// The branches run from special to general: "//" has to be tested before "/", which would match it
// too, and the empty reference is gone before ref[0] is read.
std::string URLUtils::makeFullURL(const std::string& ref, const std::string& base) {
    const std::size_t a = authorityStart(base);
    const std::size_t lastSlash = base.rfind('/');
    const bool slashInPath = lastSlash != std::string::npos && lastSlash >= a;

    if (ref.empty()) return slashInPath ? base.substr(0, lastSlash + 1) : base;

    if (ref.starts_with("//")) {
        // Scheme-relative: keep only the base's scheme.
        const std::size_t mark = base.find("://");
        // mark + 1 keeps the colon, so "https:" and "//cdn/x.ts" join without doubling the
        // slashes.
        return mark == std::string::npos ? ref : base.substr(0, mark + 1) + ref;
    }
    if (ref[0] == '/') {
        const std::size_t firstSlash = base.find('/', a);
        return firstSlash == std::string::npos ? base + ref : base.substr(0, firstSlash) + ref;
    }
    if (ref.starts_with("./")) {
        return slashInPath ? base.substr(0, lastSlash) + ref.substr(1) : base + ref.substr(1);
    }
    if (ref.starts_with("../")) {
        // Climb one directory per "../", never above the authority's root.
        std::string dir = directoryOf(base, a);
        const std::size_t rootSlash = base.find('/', a);
        // Index of the slash that must survive the climb. If the base has no path, that is the one
        // directoryOf has just appended.
        const std::size_t floor = rootSlash == std::string::npos ? dir.size() - 1 : rootSlash;
        std::string rest = ref;
        while (rest.starts_with("../")) {
            rest.erase(0, 3);
            const std::size_t up = dir.size() >= 2 ? dir.rfind('/', dir.size() - 2) : std::string::npos;
            if (up != std::string::npos && up >= floor) dir.resize(up + 1);
        }
        return dir + rest;
    }
    return directoryOf(base, a) + ref;
}

void URLUtils::getDomainAndPath(const std::string& url, std::string& domain, std::string& path) {
    const std::size_t mark = url.find("://");
    // A refused URL empties both outputs, so no value from an earlier call remains in them.
    if (mark == std::string::npos || mark >= kMaxSchemeMark) {
        domain.clear();
        path.clear();
        return;
    }
    domain = getDomainFromURL(url);
    const std::size_t slash = url.find('/', mark + 3);
    if (slash == std::string::npos) {
        path = "/";
        return;
    }
    path = url.substr(slash);
    // Drops the last component: "/a/b/c.ts" becomes "/a/b", while "/c.ts" becomes empty and is set
    // to "/" below. The query is not cut off first, so a slash inside it counts as well.
    if (path != "/" && path.back() != '/') path.resize(path.rfind('/'));
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/";
}

std::string URLUtils::UrlDecode(const std::string& text) { return velora::detail::percentDecode(text, false); }

std::string URLUtils::getRedactedURL(const std::string& url) {
    // Query and fragment go first: a "@" or "/" inside them is not the authority's.
    std::string redacted = url.substr(0, url.find_first_of("?#"));
    std::size_t authority = std::string::npos;
    const std::size_t mark = redacted.find("://");
    if (mark != std::string::npos) {
        authority = mark + 3;
    } else if (redacted.starts_with("//")) {
        authority = 2;
    }
    if (authority == std::string::npos) return redacted;
    // min turns npos into the text's length when no slash follows. The authority is at least 2, so
    // authorityEnd - 1 below can't wrap.
    const std::size_t authorityEnd = std::min(redacted.find('/', authority), redacted.size());
    // The last "@": a password may hold an unescaped one.
    const std::size_t at = redacted.rfind('@', authorityEnd - 1);
    if (at != std::string::npos && at >= authority) redacted.erase(authority, at + 1 - authority);
    return redacted;
}

std::string URLUtils::getDomainFromURL(const std::string& url) {
    const std::size_t mark = url.find("://");
    std::string host = mark == std::string::npos ? url : url.substr(mark + 3);
    const std::size_t slash = host.find('/');
    if (slash != std::string::npos) host.resize(slash);
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    return host;
}

std::string URLUtils::getOriginFromURL(const std::string& url) {
    const std::size_t mark = url.find("://");
    const std::string scheme = mark == std::string::npos ? std::string() : url.substr(0, mark + 3);
    std::string rest = mark == std::string::npos ? url : url.substr(mark + 3);
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    if (rest.find(':') == std::string::npos) {
        if (scheme == "http://") {
            rest += ":80";
        } else if (scheme == "https://") {
            rest += ":443";
        }
    }
    return scheme + rest;
}

bool URLUtils::isFullURL(const std::string& url) {
    if (url.size() < 3) return false;
    const std::size_t mark = url.find("://");
    return mark != std::string::npos && mark < kMaxSchemeMark;
}

bool URLUtils::isM3u8Url(std::string url) {
    const std::size_t q = url.find('?');
    // Only "?" ends the name here; with a fragment behind it, "a.m3u8#f" does not match.
    if (q != std::string::npos) url.resize(q);
    for (const char* ext : {"m3u8", "m3u", "M3U8", "M3U"}) {
        if (StringUtils::endWith(url, ext)) return true;
    }
    return false;
}

void URLUtils::splitHeader(const std::string& line, std::pair<std::string, std::string>& out, const std::string& sep) {
    const std::size_t hit = line.find(sep);
    // Without a separator the pair keeps what it held, so a caller can't read a change from the
    // call itself.
    if (hit == std::string::npos) return;
    out.first = StringUtils::trim(line.substr(0, hit), ' ');
    out.second = StringUtils::trim(line.substr(hit + sep.size()), ' ');
}

bool URLUtils::isAbsoluteUrl(const char* url) {
    if (url == nullptr) return false;
    if (url[0] == '/') return true;
    const char* mark = std::strstr(url, "://");
    if (mark == nullptr) return false;
    const char* query = std::strchr(url, '?');
    return query == nullptr || mark < query;
}

bool URLUtils::isCachedFileUrl(const std::string& url) { return StringUtils::startsWith(url, PROTOCOL_CACHED_FILE); }

bool URLUtils::isLocalFileUrl(const std::string& url) {
    return StringUtils::startsWith(url, "file://") || StringUtils::startsWith(url, "/");
}

bool URLUtils::isHttpUrl(const std::string& url) { return StringUtils::startsWith(url, "http://"); }

bool URLUtils::fixErrorProtocolUrlIfNeeded(std::string& url) {
    // Built once, on the first call; the language makes that initialization safe when several
    // threads arrive together.
    static const std::array<std::string, 4> ProtocolErrorPrefix = {"http://http//", "http://https//", "https://https//",
                                                                   "https://http//"};
    for (const auto& prefix : ProtocolErrorPrefix) {
        // A bare prefix with nothing behind it is left alone, as there would be no host to keep.
        if (url.size() <= prefix.size() || !StringUtils::startsWith(url, prefix)) continue;
        // One "https" in either half is enough to choose https, so a repair never downgrades the
        // scheme.
        const char* scheme = prefix.find("https") != std::string::npos ? "https://" : "http://";
        url = scheme + url.substr(prefix.size());
        return true;
    }
    return false;
}

std::string URLUtils::removePort(std::string& url) {
    const std::size_t slashes = url.find("//");
    if (slashes != std::string::npos && slashes + 2 < url.size()) {
        // Starting behind the "//" skips the scheme's own colon.
        const std::size_t colon = url.find(':', slashes + 2);
        if (colon != std::string::npos && colon + 1 < url.size()) {
            const std::size_t slash = url.find('/', colon + 1);
            if (slash != std::string::npos) url.erase(colon, slash - colon);
        }
    }
    return url;
}

std::string URLUtils::convertHttpUrlToHttpsUrl(std::string& url) {
    if (StringUtils::startsWith(url, "http://")) {
        url.replace(0, 4, "https");
        removePort(url);
    }
    return url;
}

}  // namespace dl
