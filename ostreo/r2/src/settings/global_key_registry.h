#pragma once

// The keys whose writes act on a subsystem instead of (or besides) being
// stored, and the keys whose reads are answered by one. Each subsystem
// registers the keys it handles when it starts (media cache, download and
// network, player configuration, runtime); the settings only look keys up.
// Every key is present from the start with a no-op target, so a key acts the
// same whether or not its subsystem has started. Thread-safe; no lock is held
// while a handler runs.
//
//   registerMediaCacheKeys({.cleanAsync = [this](...) { ... }, ...});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

// Parameters of one disk-cache clean run (times in microseconds), with the
// cleaner's defaults.
struct CleanParam {
    int32_t minFreeMb = 200;
    int32_t protectNum = 2;
    int64_t fullDeleteTime = int64_t{86'400} * 1'000'000;
    int64_t defaultProtectTime = int64_t{300} * 1'000'000;
    int64_t watchLaterProtectTime = int64_t{1'296'000} * 1'000'000;
    bool cleanOutOfControl = true;
    int64_t maxReservedOccupied = int64_t{200} << 20;
    int64_t maxCacheOccupiedBytes = int64_t{3} << 30;
};

// What one key does. `set` runs on a write and returns the status to answer,
// or nullopt for "not handled: store the value"; on an instance key its
// result is ignored and the value is stored. `get`, when present, answers
// reads instead of the store.
struct GlobalKeyHandler {
    std::function<std::optional<int>(const std::string& value)> set;
    std::function<std::string()> get;
};

// Installs (or replaces) the handler of `key`.
void registerGlobalKey(const std::string& key, GlobalKeyHandler handler);
// A copy of the handler of `key`, taken under the registry lock.
std::optional<GlobalKeyHandler> findGlobalKey(std::string_view key);

// Targets of the media cache's keys. An empty member makes its key a no-op.
struct MediaCacheKeyTargets {
    std::function<void(int64_t delayUs, std::shared_ptr<CleanParam> param, bool force)> cleanAsync;
    std::function<void(int64_t delayUs)> cleanAsyncWithDefaultParam;
    std::function<void(const std::string& videoId)> addWatchLater;
    std::function<void(const std::string& videoId)> removeWatchLater;
    // The per-player "vl_playing_dl" flag.
    std::function<void(bool allow)> setAllowingPlayingDownload;
};
void registerMediaCacheKeys(MediaCacheKeyTargets targets);

// Targets of the download and network keys.
struct NetworkKeyTargets {
    std::function<void(int type)> setNetworkType;
    std::function<void(int subtype)> setNetworkSubType;
    std::function<void(int kind, int count)> deleteDumpFiles;
    std::function<void(const std::string& value)> processPreConnect;
    std::function<void(const std::string& value)> parsePreDnsRecord;
    std::function<void(const std::string& value)> parseDisableCacheProtocolHostList;
    std::function<void(const std::string& value)> parseInterceptHostList;
    std::function<void(int type)> setNetModuleType;
};
void registerNetworkKeys(NetworkKeyTargets targets);

// Targets of the player configuration keys: the setters return true when
// the configuration file was saved. Registered with the stored player
// configuration at start.
struct PlayerConfigKeyTargets {
    std::function<bool(const std::string& dir)> setConfigCacheDir;
    std::function<bool(const std::string& dir)> setConfigDownloadDir;
    std::function<bool(const std::string& dir)> setConfigDumpFileDir;
    std::function<void(const std::string& path)> initStoragePath;
    std::function<std::string()> getConfigCacheDir;
    std::function<std::string()> getCacheFileDir;
    std::function<std::string()> getDownloadFileDir;
};
void registerPlayerConfigKeys(PlayerConfigKeyTargets targets);
PlayerConfigKeyTargets defaultPlayerConfigKeyTargets();

// Targets of the runtime keys (task loops and the log listener). Registered
// with the runtime's own functions at start.
struct RuntimeKeyTargets {
    std::function<void(int64_t us)> setThreadIdleTimeUs;
    std::function<void(int count)> setThreadIdleCount;
    std::function<void(int count)> setThreadIdleMaxCount;
    std::function<void(bool on)> enableLogListener;
};
void registerRuntimeKeys(RuntimeKeyTargets targets);
RuntimeKeyTargets defaultRuntimeKeyTargets();

}  // namespace velora
