#include "app/lib/utils/environment.h"

#include <cstdlib>

namespace app {

EnvironmentMode Environment::envMode = EnvironmentMode::release;

EnvironmentSettings& Environment::settings() {
    static EnvironmentSettings settings;
    return settings;
}

namespace {

std::string hostOf(const std::string& label) { return "https://" + label + "." + Environment::settings().domain; }

}  // namespace

std::string Environment::getApiHostName() {
    return envMode == EnvironmentMode::release ? settings().apiRelease : settings().apiPreview;
}
std::string Environment::getAuthHostName() {
    return envMode == EnvironmentMode::release ? settings().authRelease : settings().authOther;
}
std::string Environment::getUserHostName() {
    return envMode == EnvironmentMode::release ? settings().userRelease : settings().userPreview;
}
std::string Environment::apiBaseHost() { return settings().apiHost.value_or(hostOf(getApiHostName())); }
std::string Environment::authBaseHost() { return settings().authHost.value_or(hostOf(getAuthHostName())); }
std::string Environment::userBaseHost() { return settings().userHost.value_or(hostOf(getUserHostName())); }
std::string Environment::refreshAppId() {
    return envMode == EnvironmentMode::release ? settings().appIdRelease : settings().appIdOther;
}

void Environment::applyEnvName(const std::optional<std::string>& env) {
    if (!env) return;
    if (*env == "pord" || *env == "gray") {
        envMode = EnvironmentMode::release;
    } else if (*env == "stg") {
        envMode = EnvironmentMode::preview;
    }
}

void Environment::readHostOverrides() {
    if (const char* v = std::getenv("TRELVO_API_HOST"); v != nullptr && *v != 0) settings().apiHost = v;
    if (const char* v = std::getenv("TRELVO_AUTH_HOST"); v != nullptr && *v != 0) settings().authHost = v;
    if (const char* v = std::getenv("TRELVO_USER_HOST"); v != nullptr && *v != 0) settings().userHost = v;
}

}  // namespace app
