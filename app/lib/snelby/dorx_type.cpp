/*
 * Maps error-type texts to the kit's code and name, and takes URIs apart so that reports can carry
 * an address without its query values. The two error lookups walk one table, the first by the
 * whole text and the second by the part after the last dot, and both fall back to the plain error.
 * splitUri is the base of the URL helpers and of the resource judger, which decides from the
 * path's suffix alone. Nothing here keeps state, so call order does not matter.
 */
#include "app/lib/snelby/dorx_type.h"

#include <algorithm>
#include <cctype>

#include "app/lib/monitor/events.h"

namespace app::snelby {

namespace {

struct ErrorRow {
    const char* type;
    int dorxType;
    const char* name;
};

// Both lookups take the first match, so a new row must differ from the earlier ones in its last
// segment too, or its name is not reached.
const ErrorRow kErrorRows[] = {
    {high_available::kFrameworkErrorType, 2, "Error"},
    {high_available::kErrorWidgetType, 0, "ErrorWidget"},
    {high_available::kFrameworkExceptionType, 1, "Exception"},
    {"BLANK_PAGE", 3, "BlankPage"},
};

// The result is a view into the argument and must not outlive it. Text without a dot comes back
// whole.
std::string_view lastSegment(std::string_view text) {
    const size_t dot = text.rfind('.');
    return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

}  // namespace

int dorxExceptionType(const std::optional<std::string>& type) {
    if (!type) return 2;
    for (const ErrorRow& row : kErrorRows) {
        if (*type == row.type) return row.dorxType;
    }
    return 2;
}

std::string dorxExceptionString(const std::optional<std::string>& type) {
    if (!type) return "Error";
    const std::string_view key = lastSegment(*type);
    for (const ErrorRow& row : kErrorRows) {
        if (key == lastSegment(row.type)) return row.name;
    }
    return "Error";
}

UriParts splitUri(std::string_view uri) {
    UriParts parts;
    // The fragment goes first because it may hold a '?', and the query goes before the scheme
    // search so that a "://" inside a parameter value is not taken for the URI's own.
    if (const size_t hash = uri.find('#'); hash != std::string_view::npos) {
        parts.fragment = uri.substr(hash + 1);
        uri = uri.substr(0, hash);
    }
    if (const size_t question = uri.find('?'); question != std::string_view::npos) {
        parts.query = uri.substr(question + 1);
        parts.hasQuery = true;
        uri = uri.substr(0, question);
    }
    if (const size_t colon = uri.find("://"); colon != std::string_view::npos) {
        parts.scheme = uri.substr(0, colon);
        std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        uri = uri.substr(colon + 3);
        const size_t slash = uri.find('/');
        std::string_view authority = uri.substr(0, slash);
        uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            parts.userInfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
        }
        const size_t bracket = authority.rfind(']');
        const size_t portColon = authority.rfind(':');
        // A colon starts the port only after the closing bracket of an IPv6 host: "[::1]:8080"
        // gives port 8080, while "[::1]" keeps its colons in the host.
        if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
            parts.port = authority.substr(portColon + 1);
            authority = authority.substr(0, portColon);
        }
        parts.host = authority;
    }
    // Without "://" all that is left lands here and the host stays empty.
    parts.path = uri;
    return parts;
}

std::string urlWithoutQuery(const std::string& uri) {
    const UriParts parts = splitUri(uri);
    if (parts.scheme.empty()) return parts.path;
    const bool defaultPort = parts.port.empty() || (parts.scheme == "http" && parts.port == "80") ||
                             (parts.scheme == "https" && parts.port == "443") ||
                             (parts.scheme == "ws" && parts.port == "80") ||
                             (parts.scheme == "wss" && parts.port == "443");
    return parts.scheme + "://" + parts.host + (defaultPort ? "" : ":" + parts.port) + parts.path;
}

std::string queryParameterNames(const std::string& uri) {
    const UriParts parts = splitUri(uri);
    std::string names;
    std::string_view rest = parts.query;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // "a=1&b&=3&a=2" gives "a&b&a": a name without a value counts, an empty name is skipped
        // and duplicates stay.
        const std::string_view name = pair.substr(0, pair.find('='));
        if (name.empty()) continue;
        if (!names.empty()) names += "&";
        names += name;
    }
    return names;
}

int dorxDefaultResourceJudger(const std::string& uri, const high_available::Headers&) {
    const std::string path = splitUri(uri).path;
    if (path.empty()) return -2;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0) return -2;
    std::string suffix = path.substr(dot);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Path parameters are cut off before the compare, so ".PNG;v=1" becomes ".png" and gives 2.
    suffix = suffix.substr(0, suffix.find(';'));
    for (const char* image : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".awebp", ".svg"}) {
        if (suffix == image) return 2;
    }
    return -2;
}

}  // namespace app::snelby
