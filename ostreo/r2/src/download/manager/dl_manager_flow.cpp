// DLManager: pause, resume and flow control.
// TODO: placeholders with neutral answers until this file is written; they
// keep the manager linkable.

#include "ostreo/r2/src/download/manager/dl_manager.h"

namespace dl {

int DLManager::pause(velora::DLManagerPauseReason) { return -1; }
int DLManager::resume() { return -1; }
bool DLManager::isPaused() { return false; }
bool DLManager::isDataDownloadPaused() { return false; }
bool DLManager::isDLBufferLimitPaused() { return false; }
bool DLManager::isPausedSinceCacheFullInMobile() { return false; }
void DLManager::setFlowControlLimit(bool, int64_t, int64_t, bool, int64_t, int64_t) {}
int64_t DLManager::getFlowControlLimitMaxTimeMs() { return -1; }
int64_t DLManager::getFlowControlLimitMinTimeMs() { return -1; }
bool DLManager::isEnabledPreciseFlowControl() { return false; }
void DLManager::handleNextCheckPreciseFlowControlDownloadBytes(int64_t) {}
void DLManager::handleResumeTaskIfPausedByCacheFullInMobile() {}
void DLManager::handleResumeTaskIfPausedByDLBufferLimit() {}
int DLManager::onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) { return -1; }
void DLManager::setMaxTaskCount(int32_t) {}
void DLManager::handleSwitchToLargeInterleavedAVDLStrategy(int32_t) {}
void DLManager::handlePauseTasks(velora::TaskSchedulerType, velora::DLTaskPauseReason) {}
void DLManager::handleResumeTasks(velora::TaskSchedulerType) {}
void DLManager::setNeedPausedScheduleWhenError(bool) {}

}  // namespace dl
