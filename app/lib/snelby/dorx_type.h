#pragma once

// The statistics kit's vocabulary as the app's uploader uses it: the log
// types (also the middle of the native side's sampling keys
// "dorx_<type>_sampling_rate"), the error table and the resource judger.

#include <optional>
#include <string>
#include <string_view>

#include "app/lib/monitor/records.h"

namespace app::snelby {

inline constexpr const char* kLogPageView = "pageview";
inline constexpr const char* kLogError = "error";
inline constexpr const char* kLogApi = "api";
inline constexpr const char* kLogResource = "resource";
inline constexpr const char* kLogBlankPage = "blank";
inline constexpr const char* kLogCustomIndex = "index";
inline constexpr const char* kLogJank = "fpsblock";
inline constexpr const char* kLogAverageFps = "fpsavg";

// The kit's error type for an error-type text (2 for none or an unknown one).
int dorxExceptionType(const std::optional<std::string>& type);
// The name for an error-type text, looked up by its part after the last ".".
std::string dorxExceptionString(const std::optional<std::string>& type);

// 2 for an image resource, -2 for anything else (an API request).
int dorxDefaultResourceJudger(const std::string& uri, const high_available::Headers& headers);

// Parts of a URI as the reports need them.
struct UriParts {
    std::string scheme, userInfo, host, port, path, query, fragment;
    bool hasQuery = false;
};
UriParts splitUri(std::string_view uri);
// Scheme, host, port (unless the scheme's default) and path.
std::string urlWithoutQuery(const std::string& uri);
// The query's parameter names, "&"-joined, values left out: a signed
// URL's query is a credential.
std::string queryParameterNames(const std::string& uri);

}  // namespace app::snelby
