#pragma once

// Byte-level URL helpers of the download side (joining, splitting, decoding,
// redacting). Stateless and callable from any thread.

#include <string>
#include <utility>

namespace dl {

// Plain byte-search helpers on URL text for the download side. None of them
// parses a URL by the standard; every comparison is case-sensitive.
class URLUtils {
public:
    // Scheme prefix of URLs that name a file of the media cache.
    static const std::string PROTOCOL_CACHED_FILE;

    // Resolves a redirect target against the URL of the request.
    static std::string makeFullURL(const std::string& ref, const std::string& base);
    static void getDomainAndPath(const std::string& url, std::string& domain, std::string& path);
    // Like StringUtils::urlDecode, but an escape cut short by the end of the
    // text still decodes; a "%" without a hex digit behind it is kept.
    static std::string UrlDecode(const std::string& text);
    // The URL without what may carry a secret: the user information
    // ("user:password@") of the authority, the query and the fragment. What
    // may be logged or kept in statistics.
    static std::string getRedactedURL(const std::string& url);
    static std::string getDomainFromURL(const std::string& url);
    static std::string getOriginFromURL(const std::string& url);
    static bool isFullURL(const std::string& url);
    static bool isM3u8Url(std::string url);
    static void splitHeader(const std::string& line, std::pair<std::string, std::string>& out, const std::string& sep);
    static bool isAbsoluteUrl(const char* url);
    static bool isCachedFileUrl(const std::string& url);
    static bool isLocalFileUrl(const std::string& url);
    static bool isHttpUrl(const std::string& url);
    // Repairs a doubled scheme such as "http://https//h"; true when changed.
    static bool fixErrorProtocolUrlIfNeeded(std::string& url);
    static std::string removePort(std::string& url);
    static std::string convertHttpUrlToHttpsUrl(std::string& url);
};

}  // namespace dl
