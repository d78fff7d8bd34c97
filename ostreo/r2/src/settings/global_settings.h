#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/version.h"

namespace velora {

inline constexpr const char* kLibraryVersion = turbo::kVeloraVersion;

using GlobalSettingsMap = std::map<std::string, std::string>;

// The process-wide store, filled with the built-in defaults on first use and
// never destroyed. Callers hold getGlobalSettingsLock() around each access.
GlobalSettingsMap* getGlobalSettings();
std::mutex& getGlobalSettingsLock();

// Parameters of one disk-cache clean run (times in microseconds).
struct CleanParam {
    int32_t minFreeMb = 0;
    int32_t protectNum = 0;
    int64_t fullDeleteTime = 0;
    int64_t defaultProtectTime = 0;
    int64_t watchLaterProtectTime = 0;
    bool cleanOutOfControl = false;
    int64_t maxReservedOccupied = 0;
    int64_t maxCacheOccupiedBytes = 0;
};

// Targets of the global actions. The player configuration and runtime members
// are filled by default; every other subsystem fills its own members when it
// starts. An empty member makes its action a no-op (directory writes then
// report "not saved"). Tests may replace any member.
struct GlobalActionHooks {
    // Media cache.
    std::function<void(int64_t delayUs, std::shared_ptr<CleanParam> param, bool force)> cleanAsync;
    std::function<void(int64_t delayUs)> cleanAsyncWithDefaultParam;
    std::function<void(const std::string& videoId)> addWatchLater;
    std::function<void(const std::string& videoId)> removeWatchLater;
    std::function<void(int type)> setNetworkType;
    std::function<void(int subtype)> setNetworkSubType;
    std::function<void(bool allow)> setAllowingPlayingDownload;

    // Player configuration file: the setters return true when the file was saved.
    std::function<bool(const std::string& dir)> setConfigCacheDir;
    std::function<bool(const std::string& dir)> setConfigDownloadDir;
    std::function<bool(const std::string& dir)> setConfigDumpFileDir;
    std::function<void(const std::string& path)> initStoragePath;
    std::function<std::string()> getConfigCacheDir;
    std::function<std::string()> getCacheFileDir;
    std::function<std::string()> getDownloadFileDir;

    // Download tasks and network.
    std::function<void(int kind, int count)> deleteDumpFiles;
    std::function<void(const std::string& value)> processPreConnect;
    std::function<void(const std::string& value)> parsePreDnsRecord;
    std::function<void(const std::string& value)> parseDisableCacheProtocolHostList;
    std::function<void(const std::string& value)> parseInterceptHostList;
    std::function<void(int type)> setNetModuleType;

    // Runtime.
    std::function<void(int64_t us)> setThreadIdleTimeUs;
    std::function<void(int count)> setThreadIdleCount;
    std::function<void(int count)> setThreadIdleMaxCount;
    std::function<void(bool on)> enableLogListener;
};

// Edits the installed hooks under their own lock (never the global lock).
void updateGlobalActionHooks(const std::function<void(GlobalActionHooks&)>& edit);

}  // namespace velora
