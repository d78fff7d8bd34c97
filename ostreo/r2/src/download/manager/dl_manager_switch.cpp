// DLManager: same-source switching and URL fallback.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int DLManager::switchSameSource(const std::string&, const Options&, const Options&, bool, bool, bool) { return -1; }
bool DLManager::createCheckSwitchUrlTask(const std::string&, const std::string&) { return false; }
bool DLManager::shouldAutoSwitchM3U8Url(const std::string&, const std::string&, const std::string&) { return false; }
bool DLManager::tryChangeUrlWhenErrorIfNeeded(int32_t) { return false; }

}  // namespace dl
