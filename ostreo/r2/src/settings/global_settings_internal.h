#pragma once

#include "ostreo/r2/src/settings/global_settings.h"

namespace velora {

// Lock guarding the installed GlobalActionHooks; never held while a hook runs.
std::mutex& globalHooksLock();
GlobalActionHooks& globalHooksUnlocked();

// A copy of one hook, taken under the hooks lock.
template <class F>
F globalHook(F GlobalActionHooks::*member) {
    std::lock_guard lock(globalHooksLock());
    return globalHooksUnlocked().*member;
}

}  // namespace velora
