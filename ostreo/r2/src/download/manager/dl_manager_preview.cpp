// DLManager: preview and specific-data downloads.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

void DLManager::enablePreview(int32_t, const std::string&) {}
bool DLManager::isPreviewSchedulerEnabled() { return false; }
std::string DLManager::getPreviewSchedulerParams() { return {}; }
void DLManager::handleTsDownloadedEver(int32_t) {}
void DLManager::handlePreviewDataDownloadCompleted(const velora::DLPreviewInfoPtr&) {}
std::vector<velora::DLPreviewInfoPtr> DLManager::getPreviewInfos() { return {}; }
std::vector<uint8_t> DLManager::getFmp4PreviewInfoData(int64_t, int64_t) { return {}; }
void DLManager::handleSubSchedulerStatusChanged(velora::SubDownloadStrategyType, velora::SubSchedulerStatus, int64_t) {}
void DLManager::downloadSpecificData(const std::string&) {}
bool DLManager::isSpecificDataSchedulerEnabled() { return false; }
std::set<int32_t> DLManager::getM3u8SubSchedulerSpecificTsNos() { return {}; }

}  // namespace dl
