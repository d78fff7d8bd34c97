// DLManager: the read path, seeking and cache events.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int DLManager::read(const std::string&, int64_t, uint8_t*, int) { return kDLManagerErrorNoWriter; }
int DLManager::notifySeeked(ReadPositionChangeReason) { return -1; }
void DLManager::notifyUserSeek() {}
void DLManager::notifyStreamInfoParsed() {}
void DLManager::_onRange2Position(bool) {}
void DLManager::onCacheMayDowngrade() {}
void DLManager::onInfo(DLInfoMsgType, int64_t, int64_t, const std::string&) {}
velora::DLMediaType DLManager::parserM3u8File(const std::string&, const std::string&) {
    return velora::kDLMediaTypeUnknown;
}
void DLManager::onCacheNoErased(int32_t) {}
bool DLManager::isRunning() { return false; }
bool DLManager::isHlsParsing() { return false; }
bool DLManager::queryMemoryForLoadData(const std::string&, int32_t, int64_t, int64_t) { return false; }
int64_t DLManager::getFileSize(const std::string&) { return -1; }
std::string DLManager::getFileFullPath() { return {}; }
std::string DLManager::getDownloadDir() { return {}; }
std::string DLManager::getMainFileName() { return {}; }
int DLManager::getAvailableRangesWithFileIdentity(const std::string&, std::map<int64_t, int64_t>&) { return -1; }
int64_t DLManager::getFileSizeWithFileIdentity(const std::string&) { return -1; }
std::string DLManager::getMIMETypeWithFileIdentity(const std::string&) { return {}; }
bool DLManager::isDownloadFileCompleted(const std::string&) { return false; }
int64_t DLManager::getInitFileCachedBytes() { return -1; }
void DLManager::getDataSourceSize(const std::string&, int64_t&, int64_t&, int64_t&) {}
int64_t DLManager::getParsedFileSize() { return -1; }
int64_t DLManager::getCachedBytes() { return -1; }
int DLManager::readDownloadedBytes(const std::string&, int64_t, uint8_t*, int) { return -1; }
void DLManager::setCleanReserveRegion(const std::string&) {}
void DLManager::setLastPlayTimeUs(int64_t) {}
void DLManager::setCleanTimeScale(float) {}

}  // namespace dl
