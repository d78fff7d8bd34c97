#include "app/lib/utils/redact.h"

#include <algorithm>
#include <cctype>

namespace app {

bool isSecretKey(const std::string& key) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "authorization" || lower == "access_token" || lower == "refresh_token";
}

Json redactSecrets(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] =
                isSecretKey(it.key()) && !it.value().is_null() ? Json("<redacted>") : redactSecrets(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) out.push_back(redactSecrets(element));
        return out;
    }
    return value;
}

Json redactedHeaders(const std::map<std::string, std::string>& headers) {
    Json out = Json::object();
    for (const auto& [name, value] : headers) out[name] = isSecretKey(name) ? "<redacted>" : value;
    return out;
}

}  // namespace app
