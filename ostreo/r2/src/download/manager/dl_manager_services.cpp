// DLManager: the queries and requests of the schedulers.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int64_t DLManager::getBitRate() { return -1; }
int64_t DLManager::getDurationMs() { return -1; }
std::string DLManager::getUrl() { return {}; }
int64_t DLManager::getCurrentPlayTimePositionMs() { return -1; }
int64_t DLManager::getCurrentNeedBufferTimeMs() { return -1; }
int32_t DLManager::getRunningTaskCount() { return -1; }
int32_t DLManager::getRunningTaskCount(velora::TaskSchedulerType) { return -1; }
bool DLManager::isFileCacheCompleted() { return false; }
bool DLManager::isHttpLiveSingleStream() { return false; }
int64_t DLManager::getReadFrameRetryCount() { return -1; }
int64_t DLManager::getTargetDownloadSize() { return -1; }
int64_t DLManager::getDownloadMediaBytes() { return -1; }
int64_t DLManager::getTargetCacheMs() { return -1; }
bool DLManager::isSupportKeepAlive() { return false; }
bool DLManager::isT3Happened() { return false; }
int32_t DLManager::getConfigMaxTaskCount() { return -1; }
int32_t DLManager::getDetectMaxSupportTaskCount() { return -1; }
bool DLManager::isSchedulePausedByError() { return false; }
int32_t DLManager::getMaxContinuousTaskErrorCount(velora::DLMediaType, int32_t) { return -1; }
int32_t DLManager::getSupportRangeDetectResult() { return -1; }
int64_t DLManager::getFileContentLength() { return -1; }
bool DLManager::isStreamInfoParsed() { return false; }
int64_t DLManager::getMultiTaskFileSizeThreshold() { return -1; }
int64_t DLManager::getMultiTaskDurationMsThreshold() { return -1; }
bool DLManager::isNeedStartMultiTaskAtTheBeginning() { return false; }
void DLManager::findFileHolesInRange(int64_t, int64_t, velora::DLHoleList&) {}
velora::DLTaskList DLManager::exportRunningDLTasks() { return {}; }
velora::DLTaskList DLManager::exportRunningDLTasks(velora::TaskSchedulerType) { return {}; }
int64_t DLManager::getTimePositionMsByBytePosition(int64_t) { return -1; }
int64_t DLManager::getBytePositionByTimePositionMs(int64_t) { return -1; }
int64_t DLManager::getMaxVideoAudioPositionDelta() { return -1; }
int64_t DLManager::findNextFillBytePosition(int64_t) { return -1; }
int64_t DLManager::findTsFilledBytePosition(int32_t) { return -1; }
int64_t DLManager::getCurrentReadPosition() { return -1; }
bool DLManager::isTsDataComplete(bool, int32_t) { return false; }
int32_t DLManager::getCurrentOpeningTsNo() { return -1; }
bool DLManager::isM3u8TsDownloaded(int32_t) { return false; }
int32_t DLManager::getTsNoByTimeMs(int64_t) { return -1; }
velora::DLMediaType DLManager::getMediaType() { return velora::kDLMediaTypeUnknown; }
bool DLManager::isM3u8LiveStream() { return false; }
void DLManager::getTsNoSetWithInterval(int64_t, std::set<int32_t>&) {}
int64_t DLManager::getM3u8TsStartMs(int32_t) { return -1; }
int64_t DLManager::getM3u8TsEndMs(int32_t) { return -1; }
int32_t DLManager::getM3u8TsDurationMs(int32_t) { return -1; }
int64_t DLManager::getTsFileSize(int32_t) { return -1; }
int64_t DLManager::getBufferDurationUs() { return -1; }
int32_t DLManager::getM3u8TsCount() { return -1; }
bool DLManager::isMemoryMode() { return false; }
bool DLManager::isDetectingSupportRangeButNotSupportConcurrent() { return false; }
bool DLManager::isHlsParseFinished() { return false; }
bool DLManager::isAllowNoRangeRequest() { return false; }
std::string DLManager::getTsUrlForRequest(int32_t) { return {}; }
bool DLManager::isConfigBadConnectionAutoKill() { return false; }
int32_t DLManager::getHlsParseDurationMs() { return -1; }
std::string DLManager::getSpecificDataDownloadSchedulerParams() { return {}; }
int32_t DLManager::getReuseConnectCount() { return -1; }
int32_t DLManager::getNormalConnectAvgTimeMs() { return -1; }
bool DLManager::isBuffering() { return false; }
std::string DLManager::getSettingOption(const std::string&) { return {}; }
bool DLManager::isSchedulerFastError(int32_t) { return false; }
float DLManager::getConfigHlsDlErrorTolerancePercentage() { return 0; }
bool DLManager::isConfigHlsCacheControlByOpeningTsNo() { return false; }
int32_t DLManager::getMovType() { return -1; }
int64_t DLManager::getConfigSegmentSize() { return -1; }
int32_t DLManager::getUnexpectedSeekCount() { return -1; }
bool DLManager::isLargeInterleavedAVOptimizeEnabled() { return false; }
void DLManager::findFileHoles(const velora::DLHoleList&, velora::DLHoleList&) {}
int64_t DLManager::getMaxKeepTaskTimeUsWhenUnexpectedSeek() { return -1; }
std::shared_ptr<velora::DLStreamEntryMap> DLManager::getAllStreamSampleEntries() { return {}; }
std::shared_ptr<std::map<int32_t, velora::DLMediaDataEntryPtr>> DLManager::findMovStreamsReadingSampleEntry() {
    return {};
}
velora::DLMediaDataEntryPtr DLManager::findStreamNeedFillSampleEntry(int32_t, int64_t,
                                                                     const velora::DLMediaDataEntryList&) {
    return {};
}
int64_t DLManager::getPruneDataTotalSize() { return -1; }
int32_t DLManager::getFileSegmentStatus(int64_t, int64_t) { return -1; }
int64_t DLManager::getRecentDownloadAvgSpeed(int64_t) { return -1; }
int DLManager::onSetStartMultiSegmentAtTheBeginning(const std::string&) { return -1; }
void DLManager::setSegmentSize(int64_t) {}
void DLManager::setBackRecord(const std::string&) {}
bool DLManager::isNotifiedSupportRangeRequestResult() { return false; }
int DLManager::handleCreateNormalDLTask(int64_t, int64_t, bool, velora::TaskSchedulerType) { return -1; }
void DLManager::handleStopAllTasks() {}
void DLManager::handleStopDLTask(const velora::DLTaskPtr&, bool, velora::StopDLTaskReason) {}
void DLManager::handleNormalError(int32_t) {}
void DLManager::handleTriggerSchedule(int64_t) {}
void DLManager::handleMaxTaskCountChanged(int32_t) {}
int DLManager::handleCreateM3u8TsDLTask(int32_t, velora::TaskSchedulerType,
                                        const std::shared_ptr<velora::RequestParamSet>&) {
    return -1;
}
void DLManager::handleM3U8TsDownloadError(const std::string&, int32_t, int32_t, const std::string&) {}
void DLManager::handleAllM3u8TsDownloadStatus(velora::M3U8DownloadStatus, const std::set<int32_t>&, int32_t) {}
void DLManager::handleConcurrenceError() {}
void DLManager::handleTargetDownloadSizeCompleted() {}
void DLManager::handleDownloadedTsNosUpdate() {}
void DLManager::handleDownloadM3u8KeyIfNeeded(int32_t) {}
void DLManager::handleDownloadM3u8InitSectionIfNeeded(int32_t) {}
void DLManager::handleSecondSegmentError(int32_t) {}
void DLManager::handleStopTasks(velora::TaskSchedulerType) {}

}  // namespace dl
