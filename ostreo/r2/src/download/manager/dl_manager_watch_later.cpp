// DLManager: watch-later marks and main-user changes.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int DLManager::markWatchLater(bool) { return -1; }
std::string DLManager::getWatchLaterInfo(const std::string&) { return {}; }
void DLManager::notifyMainUserChanged() {}

}  // namespace dl
