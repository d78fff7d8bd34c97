/*
 * Maps option keys to handlers that act on a subsystem or answer for it. The map is created on
 * first use and filled with the player configuration and runtime keys; registerGlobalKeys later
 * adds or replaces entries. One mutex guards the map, and findGlobalKey hands out copies so that
 * handlers run after it is released. The put functions build a key table from a set of targets and
 * serve both the defaults and later replacements.
 */
#include "ostreo/r2/src/settings/global_key_registry.h"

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

// A local static, so the mutex exists even when the first registration comes from another file's
// static initialiser.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

// Runs while the map is being created and the caller holds the registry lock, so it must write
// into the given map; calling registerGlobalKeys from here would lock the same mutex twice.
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

int32_t numberOf(const std::string& value) { return option_number::leadingInt32OrZero(value); }

// A key that calls `fn` with the value (converted by `convert`) and answers 0.
template <class Fn, class Convert>
GlobalKeyHandler callWith(Fn fn, Convert convert) {
    // An empty target still answers 0, so the write counts as handled and the value is not stored.
    // With no get function, reads of the key go on to the store.
    return {[fn = std::move(fn), convert](const std::string& v) -> std::optional<int> {
                if (fn) fn(convert(v));
                return 0;
            },
            nullptr};
}
const auto kAsText = [](const std::string& v) { return v; };
const auto kAsNumber = [](const std::string& v) { return numberOf(v); };

// A directory key: 1 when the configuration file was saved, else 0.
GlobalKeyHandler saveDirKey(std::function<bool(const std::string&)> save, std::function<std::string()> read) {
    // Both functions are always set: a write answers 0 or 1 and is not stored, and a read without
    // a reader gives an empty string instead of a stored value.
    return {[save = std::move(save)](const std::string& v) -> std::optional<int> { return save && save(v) ? 1 : 0; },
            [read = std::move(read)] { return read ? read() : std::string(); }};
}

void putPlayerConfigKeys(KeyMap& map, PlayerConfigKeyTargets t) {
    map["rw.global.cache_dir"] = saveDirKey(t.setConfigCacheDir, t.getConfigCacheDir);
    map["rw.global.download_cache_dir"] = saveDirKey(t.setConfigDownloadDir, nullptr);
    map["rw.global.dump_rd_dir"] = saveDirKey(t.setConfigDumpFileDir, nullptr);
    map["rw.global.private_files_dir"] = callWith(t.initStoragePath, kAsText);
    // Answers reads only; without a set function a write is treated like that of a plain key.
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
    // Widened to 64 bits before multiplying: "30" gives 30000000, and "3000" gives 3000000000,
    // which would not fit in 32 bits.
    map["rw.global.thread_idle_time_s"] =
        callWith(t.setThreadIdleTimeUs, [](const std::string& v) { return int64_t{numberOf(v)} * kUsPerSecond; });
    map["rw.global.thread_idle_count"] = callWith(t.setThreadIdleCount, kAsNumber);
    map["rw.global.thread_idle_max_count"] = callWith(t.setThreadIdleMaxCount, kAsNumber);
    // Just the exact text "1" switches the listener on; "true" or "yes" switches it off.
    map["rw.global.enable_vllog_listener"] =
        callWith(t.enableLogListener, [](const std::string& v) { return v == "1"; });
}

// The settings' own keys, wired from the start. The other subsystems add
// theirs from their libraries' start-up calls (registerGlobalKeys).
void registerDefaults(KeyMap& map) {
    putPlayerConfigKeys(map, defaultPlayerConfigKeyTargets());
    putRuntimeKeys(map, defaultRuntimeKeyTargets());
}

// Builds the table in a private map without the lock, then hands it over in one call, so no
// look-up sees a half-replaced set. Map keys are const and are therefore copied, while the
// handlers are moved.
template <class Put, class Targets>
void replaceKeys(Put put, Targets targets) {
    KeyMap fresh;
    put(fresh, std::move(targets));
    std::vector<std::pair<std::string, GlobalKeyHandler>> keys;
    keys.reserve(fresh.size());
    for (auto& [key, handler] : fresh) keys.emplace_back(key, std::move(handler));
    registerGlobalKeys(std::move(keys));
}

}  // namespace

void registerGlobalKeys(std::vector<std::pair<std::string, GlobalKeyHandler>> keys) {
    // Declared before the lock guard, so it is destroyed after the guard: what a replaced handler
    // captured may use the registry in its destructor. Reserving up front also keeps allocation
    // for it out of the locked section.
    std::vector<GlobalKeyHandler> old;  // replaced handlers are destroyed outside the lock
    old.reserve(keys.size());
    std::lock_guard lock(registryLock());
    KeyMap& map = registryUnlocked();
    for (auto& [key, handler] : keys) {
        // When one key appears twice in the list, the later handler wins, and the earlier one goes
        // to the old list.
        auto it = map.find(key);
        if (it != map.end()) {
            old.push_back(std::move(it->second));
            it->second = std::move(handler);
        } else {
            map.emplace(std::move(key), std::move(handler));
        }
    }
}

GlobalKeyHandler textKey(std::function<void(const std::string&)> target) {
    return callWith(std::move(target), kAsText);
}
GlobalKeyHandler numberKey(std::function<void(int32_t)> target) { return callWith(std::move(target), kAsNumber); }

// The copy keeps the handler's captured state alive for the caller even if the key is replaced
// before the handler runs.
std::optional<GlobalKeyHandler> findGlobalKey(std::string_view key) {
    std::lock_guard lock(registryLock());
    const KeyMap& map = registryUnlocked();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Unset targets still replace the current ones: passing an empty struct leaves the keys registered
// but without effect.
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

// The defaults a fresh registry starts with; registering them again undoes an earlier replacement.
RuntimeKeyTargets defaultRuntimeKeyTargets() {
    RuntimeKeyTargets t;
    t.setThreadIdleTimeUs = [](int64_t us) { turbo::TaskQueueHelper::setThreadIdleTimeUs(us); };
    t.setThreadIdleCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleCount(count); };
    t.setThreadIdleMaxCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleMaxCount(count); };
    t.enableLogListener = [](bool on) { ::enableVeloraLogListener(on); };
    return t;
}

}  // namespace velora
