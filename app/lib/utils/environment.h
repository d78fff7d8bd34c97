#pragma once

// The environment mode (release or preview) and the hosts of each endpoint
// kind. Host labels, the service domain and the token-refresh app ids are
// settings with built-in defaults; a whole host may be replaced (tests and
// local stand-ins). UI thread only.

#include <optional>
#include <string>

namespace app {

enum class EnvironmentMode { preview, release };

struct EnvironmentSettings {
    std::string domain = "kestin.app";
    std::string apiRelease = "api", apiPreview = "api-pre";
    std::string authRelease = "auth", authOther = "auth-pre";
    std::string userRelease = "user", userPreview = "user-pre";
    std::string appIdRelease = "k7Tq2mW9xR4vN8pL", appIdOther = "p3Hd6sY1cB5zF0jG";
    // Replace the whole base host ("https://h" or "http://127.0.0.1:9000") when set.
    std::optional<std::string> apiHost, authHost, userHost;
};

class Environment {
public:
    static EnvironmentMode envMode;
    static EnvironmentSettings& settings();

    static std::string getApiHostName();
    static std::string getAuthHostName();
    static std::string getUserHostName();
    static std::string apiBaseHost();
    static std::string apiBaseUrl() { return apiBaseHost() + "/"; }
    static std::string authBaseHost();
    static std::string loginBaseUrl() { return authBaseHost() + "/"; }
    static std::string userBaseHost();
    static std::string refreshAppId();
    // "pord"/"gray" → release, "stg" → preview, else unchanged.
    static void applyEnvName(const std::optional<std::string>& env);
    // Host overrides from TRELVO_API_HOST, TRELVO_AUTH_HOST and TRELVO_USER_HOST.
    static void readHostOverrides();
};

}  // namespace app
