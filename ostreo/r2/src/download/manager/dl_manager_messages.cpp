// DLManager: task messages, one-shot task results and response header checks.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

void DLManager::postDLTaskMessage(const std::shared_ptr<DLTask>&, const turbo::refcount_ptr<DLTaskMessage>&) {}
void DLManager::requestProxyInfo(net::qo::ns_proxy_info*) {}
void DLManager::onRedirUrl(const std::string&, const std::string&) {}
bool DLManager::shouldHandleDLTaskPreStart() { return false; }
void DLManager::onDLTaskPreStart(const std::map<std::string, std::string>&, std::map<std::string, std::string>&) {}
int64_t DLManager::getQueuedDataSize() const { return -1; }
int DLManager::requestCachedFD(const std::string&) { return -1; }
bool DLManager::shouldCallbackDataAsSoonAsPossible(int32_t, int64_t) { return false; }
int64_t DLManager::getDefaultContinueReadThreshold() { return -1; }
int64_t DLManager::getAverageTaskSpeed(int64_t) { return -1; }
void DLManager::_onInfo(DLInfoMsgType, int64_t, int64_t, const std::string&) {}
void DLManager::onSuccess(const std::shared_ptr<DLSimpleTask>&, const std::string&) {}
void DLManager::onFail(const std::shared_ptr<DLSimpleTask>&) {}
std::shared_ptr<DLTask> DLManager::createHlsPlaylistDLTask(const std::string&) { return {}; }

}  // namespace dl
