#include "ostreo/r2/src/settings/global_key_registry.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {
namespace {

// Transparent hashing, so look-ups by string_view need no copy.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyMap = std::unordered_map<std::string, GlobalKeyHandler, KeyHash, std::equal_to<>>;

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

void registerDefaults(KeyMap& map);

// Lives until the process ends: subsystems may look keys up while statics go.
KeyMap& registryUnlocked() {
    static KeyMap* map = [] {
        auto* m = new KeyMap();
        registerDefaults(*m);
        return m;
    }();
    return *map;
}

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kMiB = 1'048'576;

// Application numbers can be huge; saturate instead of overflowing.
int64_t saturatingMul(int64_t value, int64_t factor) {
    int64_t out = 0;
    if (__builtin_mul_overflow(value, factor, &out)) {
        return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

int32_t numberOf(const std::string& value) { return option_number::leadingInt32OrZero(value); }

// Last value given to "rw.global.foreground_change"; -1 before any.
std::atomic<int32_t> gForegroundState{-1};

std::shared_ptr<CleanParam> cleanPreset(int32_t minFreeMb, int32_t protectNum, int64_t fullDeleteSeconds,
                                        int64_t defaultProtectSeconds, int64_t watchLaterProtectSeconds,
                                        int64_t maxCacheOccupiedBytes) {
    auto p = std::make_shared<CleanParam>();
    p->minFreeMb = minFreeMb;
    p->protectNum = protectNum;
    p->fullDeleteTime = saturatingMul(fullDeleteSeconds, kUsPerSecond);
    p->defaultProtectTime = defaultProtectSeconds * kUsPerSecond;
    p->watchLaterProtectTime = watchLaterProtectSeconds * kUsPerSecond;
    p->cleanOutOfControl = true;
    p->maxReservedOccupied = 200 * kMiB;
    p->maxCacheOccupiedBytes = maxCacheOccupiedBytes;
    return p;
}

constexpr int64_t kDefaultMaxCacheBytes = 3 * 1024 * kMiB;
constexpr int64_t kOneDay = 86'400;
constexpr int64_t kFifteenDays = 1'296'000;

// A key that calls `fn` with the value (converted by `convert`) and answers 0.
template <class Fn, class Convert>
GlobalKeyHandler callWith(Fn fn, Convert convert) {
    return {[fn = std::move(fn), convert](const std::string& v) -> std::optional<int> {
                if (fn) fn(convert(v));
                return 0;
            },
            nullptr};
}
const auto kAsText = [](const std::string& v) { return v; };
const auto kAsNumber = [](const std::string& v) { return numberOf(v); };

void putMediaCacheKeys(KeyMap& map, MediaCacheKeyTargets t) {
    auto clean = t.cleanAsync;
    auto queueClean = [clean](std::shared_ptr<CleanParam> param) {
        if (clean) clean(0, std::move(param), true);
    };
    map["rw.global.prune_cache"] = {[queueClean](const std::string& v) -> std::optional<int> {
                                        if (v != "true") return std::nullopt;
                                        queueClean(cleanPreset(200, 0, 0, 0, 0, kDefaultMaxCacheBytes));
                                        return 0;
                                    },
                                    nullptr};
    map["rw.global.prune_cache_expired"] = {
        [queueClean](const std::string& v) -> std::optional<int> {
            auto seconds = option_number::leadingInt(v);
            if (!seconds) {
                VLOGD("expire_time not valid");
                return -1;
            }
            queueClean(cleanPreset(200, 2, *seconds, 300, kFifteenDays, kDefaultMaxCacheBytes));
            return 0;
        },
        nullptr};
    map["rw.global.prune_cache_to_free"] = {
        [queueClean](const std::string& v) -> std::optional<int> {
            auto mb = option_number::leadingInt(v);
            if (!mb) {
                VLOGD("free_mb not valid");
                return -1;
            }
            queueClean(cleanPreset(numberOf(v), 2, kOneDay, 300, kFifteenDays, kDefaultMaxCacheBytes));
            return 0;
        },
        nullptr};
    map["rw.global.prune_to_max_cache_size"] = {
        [queueClean](const std::string& v) -> std::optional<int> {
            int64_t maxBytes =
                v.empty() ? kDefaultMaxCacheBytes : saturatingMul(option_number::leadingIntOrZero(v), kMiB);
            queueClean(cleanPreset(200, 2, kOneDay, 300, kFifteenDays, maxBytes));
            return 0;
        },
        nullptr};
    map["rw.global.foreground_change"] = {
        [cleanDefault = t.cleanAsyncWithDefaultParam](const std::string& v) -> std::optional<int> {
            VLOGD("foregroundChange:%s", v.c_str());
            int32_t n = numberOf(v);
            if (gForegroundState.exchange(n) == n) return 0;
            if (n == 0 && cleanDefault) cleanDefault(int64_t{0});
            return 0;
        },
        nullptr};
    map["rw.global.add_watch_later"] = callWith(t.addWatchLater, kAsText);
    map["rw.global.remove_watch_later"] = callWith(t.removeWatchLater, kAsText);
    map["vl_playing_dl"] = {[allow = t.setAllowingPlayingDownload](const std::string& v) -> std::optional<int> {
                                if (allow) allow(v == "1");
                                return std::nullopt;
                            },
                            nullptr};
}

void putNetworkKeys(KeyMap& map, NetworkKeyTargets t) {
    map["rw.global.clean_dump_rd"] = {[fn = t.deleteDumpFiles](const std::string&) -> std::optional<int> {
                                          if (fn) fn(0, -1);
                                          return 0;
                                      },
                                      nullptr};
    map["rw.global.pre_connect"] = callWith(t.processPreConnect, kAsText);
    map["rw.global.pre_dns_record"] = callWith(t.parsePreDnsRecord, kAsText);
    map["rw.global.disable_cache_protocol_host_list"] = callWith(t.parseDisableCacheProtocolHostList, kAsText);
    map["rw.global.connectivity_network_type"] = callWith(t.setNetworkType, kAsNumber);
    map["rw.global.connectivity_network_subtype"] = callWith(t.setNetworkSubType, kAsNumber);
    map["rw.global.network_module_type"] = callWith(t.setNetModuleType, kAsNumber);
    map["rw.global.intercept_host_list"] = callWith(t.parseInterceptHostList, kAsText);
}

// A directory key: 1 when the configuration file was saved, else 0.
GlobalKeyHandler saveDirKey(std::function<bool(const std::string&)> save, std::function<std::string()> read) {
    return {[save = std::move(save)](const std::string& v) -> std::optional<int> { return save && save(v) ? 1 : 0; },
            [read = std::move(read)] { return read ? read() : std::string(); }};
}

void putPlayerConfigKeys(KeyMap& map, PlayerConfigKeyTargets t) {
    map["rw.global.cache_dir"] = saveDirKey(t.setConfigCacheDir, t.getConfigCacheDir);
    map["rw.global.download_cache_dir"] = saveDirKey(t.setConfigDownloadDir, nullptr);
    map["rw.global.dump_rd_dir"] = saveDirKey(t.setConfigDumpFileDir, nullptr);
    map["rw.global.private_files_dir"] = callWith(t.initStoragePath, kAsText);
    map["ro.global.cache_storage_path"] = {nullptr, [fn = t.getCacheFileDir] { return fn ? fn() : std::string(); }};
    map["ro.global.download_cache_storage_path"] = {nullptr,
                                                    [fn = t.getDownloadFileDir] { return fn ? fn() : std::string(); }};
}

void putRuntimeKeys(KeyMap& map, RuntimeKeyTargets t) {
    map["rw.global.runtime_loglevel"] = {[](const std::string& v) -> std::optional<int> {
                                             turbo::setRuntimeLogLevel(numberOf(v));
                                             return 0;
                                         },
                                         [] { return std::to_string(turbo::runtimeLogLevel()); }};
    map["rw.global.thread_idle_time_s"] =
        callWith(t.setThreadIdleTimeUs, [](const std::string& v) { return int64_t{numberOf(v)} * kUsPerSecond; });
    map["rw.global.thread_idle_count"] = callWith(t.setThreadIdleCount, kAsNumber);
    map["rw.global.thread_idle_max_count"] = callWith(t.setThreadIdleMaxCount, kAsNumber);
    map["rw.global.enable_vllog_listener"] =
        callWith(t.enableLogListener, [](const std::string& v) { return v == "1"; });
}

// Every key exists from the start; the media cache and the network layer
// install their targets when they start.
void registerDefaults(KeyMap& map) {
    putMediaCacheKeys(map, {});
    putNetworkKeys(map, {});
    putPlayerConfigKeys(map, defaultPlayerConfigKeyTargets());
    putRuntimeKeys(map, defaultRuntimeKeyTargets());
}

template <class Put, class Targets>
void replaceKeys(Put put, Targets targets) {
    KeyMap fresh;
    put(fresh, std::move(targets));
    KeyMap old;  // replaced handlers are destroyed outside the lock
    std::lock_guard lock(registryLock());
    KeyMap& map = registryUnlocked();
    for (auto& [key, handler] : fresh) {
        auto it = map.find(key);
        if (it != map.end()) {
            old.emplace(key, std::move(it->second));
            it->second = std::move(handler);
        } else {
            map.emplace(key, std::move(handler));
        }
    }
}

}  // namespace

void registerGlobalKey(const std::string& key, GlobalKeyHandler handler) {
    std::lock_guard lock(registryLock());
    registryUnlocked()[key] = std::move(handler);
}

std::optional<GlobalKeyHandler> findGlobalKey(std::string_view key) {
    std::lock_guard lock(registryLock());
    const KeyMap& map = registryUnlocked();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void registerMediaCacheKeys(MediaCacheKeyTargets targets) { replaceKeys(putMediaCacheKeys, std::move(targets)); }
void registerNetworkKeys(NetworkKeyTargets targets) { replaceKeys(putNetworkKeys, std::move(targets)); }
void registerPlayerConfigKeys(PlayerConfigKeyTargets targets) { replaceKeys(putPlayerConfigKeys, std::move(targets)); }
void registerRuntimeKeys(RuntimeKeyTargets targets) { replaceKeys(putRuntimeKeys, std::move(targets)); }

PlayerConfigKeyTargets defaultPlayerConfigKeyTargets() {
    PlayerConfigKeyTargets t;
    t.setConfigCacheDir = &PlayerConfig::setConfigCacheDir;
    t.setConfigDownloadDir = &PlayerConfig::setConfigDownloadDir;
    t.setConfigDumpFileDir = &PlayerConfig::setConfigDumpFileDir;
    t.initStoragePath = &PlayerConfig::initStoragePath;
    t.getConfigCacheDir = &PlayerConfig::getConfigCacheDir;
    t.getCacheFileDir = &PlayerConfig::getCacheFileDir;
    t.getDownloadFileDir = &PlayerConfig::getDownloadFileDir;
    return t;
}

RuntimeKeyTargets defaultRuntimeKeyTargets() {
    RuntimeKeyTargets t;
    t.setThreadIdleTimeUs = [](int64_t us) { turbo::TaskQueueHelper::setThreadIdleTimeUs(us); };
    t.setThreadIdleCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleCount(count); };
    t.setThreadIdleMaxCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleMaxCount(count); };
    t.enableLogListener = [](bool on) { ::enableVeloraLogListener(on); };
    return t;
}

}  // namespace velora
