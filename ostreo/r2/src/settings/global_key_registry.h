#pragma once

// The keys whose writes act on a subsystem instead of (or besides) being
// stored, and the keys whose reads are answered by one. Each subsystem keeps
// its key table in its own files and registers it here from its library's
// one start-up call (media cache, network layer); the player configuration
// and runtime keys below are the registry's own, present from the first
// look-up. The settings only look keys up: a key whose library has not
// registered it is stored as a plain value. Thread-safe; no lock is held
// while a handler runs.
//
//   registerGlobalKeys({{"rw.global.pre_connect", textKey([](const std::string& v) { ... })}});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora {

// What one key does. `set` runs on a write and returns the status to answer,
// or nullopt for "not handled: store the value"; on an instance key its
// result is ignored and the value is stored. `get`, when present, answers
// reads instead of the store.
struct GlobalKeyHandler {
    std::function<std::optional<int>(const std::string& value)> set;
    std::function<std::string()> get;
};

// Installs (or replaces) a subsystem's keys in one step; the handlers they
// replace are destroyed outside the registry lock.
void registerGlobalKeys(std::vector<std::pair<std::string, GlobalKeyHandler>> keys);
// A copy of the handler of `key`, taken under the registry lock.
std::optional<GlobalKeyHandler> findGlobalKey(std::string_view key);

// A key whose write hands the value to `target` (a no-op when empty) and
// answers 0, storing nothing: as text, or as its leading integer (0 if none).
GlobalKeyHandler textKey(std::function<void(const std::string&)> target);
GlobalKeyHandler numberKey(std::function<void(int32_t)> target);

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
