#pragma once

// The process-wide option store of the player: the built-in defaults, plain
// writes of ".global." keys, and the keys the registry hands to subsystems
// (global_key_registry.h). Reads and writes are thread-safe through
// getGlobalSettingsLock(); SettingsBase::setGlobal/getGlobal take it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/settings/global_key_registry.h"
#include "ostreo/turbo/version.h"

namespace velora {

inline constexpr const char* kLibraryVersion = turbo::kVeloraVersion;

using GlobalSettingsMap = std::map<std::string, std::string>;

// The process-wide store, filled with the built-in defaults on first use and
// never destroyed. Callers hold getGlobalSettingsLock() around each access.
GlobalSettingsMap* getGlobalSettings();
std::mutex& getGlobalSettingsLock();

}  // namespace velora
