#include "ostreo/r2/src/api/log_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "ostreo/r2/src/download/utils/url_utils.h"

namespace r2 {

namespace {

constexpr size_t kMaxLoggedValue = 255;

// Key fragments that mark a value as secret or as a header set.
constexpr std::array<std::string_view, 9> kSecretKeyParts{"header", "cookie",   "token", "auth",      "sign",
                                                          "secret", "password", "key",   "velora_str"};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool looksLikeUrl(const std::string& value) { return value.find("://") != std::string::npos; }

}  // namespace

std::string redactedOptionValue(const std::string& key, const std::string& value) {
    const std::string lowered = lowerCase(key);
    // The prefix of every option key ends in a dot; only the name counts.
    const size_t dot = lowered.rfind('.');
    const std::string_view name =
        dot == std::string::npos ? std::string_view(lowered) : std::string_view(lowered).substr(dot + 1);
    for (std::string_view part : kSecretKeyParts) {
        if (name.find(part) != std::string_view::npos) return "<redacted>";
    }
    std::string shown = looksLikeUrl(value) ? dl::URLUtils::getRedactedURL(value) : value;
    // A query-like text ("a=b&c=d") may carry tokens as well.
    if (!looksLikeUrl(value) && value.find('=') != std::string::npos) return "<redacted>";
    if (shown.size() > kMaxLoggedValue) shown.resize(kMaxLoggedValue);
    return shown;
}

std::string redactedHeaderNames(const std::map<std::string, std::string>& headers) {
    std::string names;
    for (const auto& [name, value] : headers) {
        if (!names.empty()) names += ',';
        names += name;
    }
    return names;
}

}  // namespace r2
