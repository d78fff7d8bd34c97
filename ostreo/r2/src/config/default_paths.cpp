#include "ostreo/r2/src/config/default_paths.h"

#include <cstdlib>

namespace ostreo::config {
namespace {

std::string envOr(const char* name, const char* homeRelative) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + homeRelative;
}

}  // namespace

std::string defaultStoragePath() { return envOr("XDG_CACHE_HOME", "/.cache") + "/veloraCache/"; }

std::string defaultCachePath() { return defaultStoragePath() + "media/"; }

std::string defaultDownloadPath() { return defaultStoragePath(); }

std::string defaultDumpPath() { return envOr("XDG_DATA_HOME", "/.local/share") + "/veloraDump/"; }

}  // namespace ostreo::config
