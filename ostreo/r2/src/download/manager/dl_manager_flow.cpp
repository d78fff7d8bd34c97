// DLManager: pause, resume and flow control.

#include <cstdlib>
#include <limits>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// timeMs × 1000 − playTimeUs in 64 bits, held at the int64 limits: a time far
// off (or a bogus one) must not wrap into "close to the player".
int64_t flowAheadUs(int64_t timeMs, int64_t playTimeUs) {
    int64_t us = 0;
    if (__builtin_mul_overflow(timeMs, int64_t{1000}, &us)) {
        us = timeMs > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    int64_t ahead = 0;
    if (__builtin_sub_overflow(us, playTimeUs, &ahead)) {
        ahead = us > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return ahead;
}

}  // namespace

int DLManager::pause(velora::DLManagerPauseReason reason) {
    VLOGD("this %p", static_cast<void*>(this));
    _in->flow.pauseReason = reason;
    _state = DLManagerState::kPaused;
    _schedulerTimerStarted.exchange(false);
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason = DLSchedulerTimerStopReason::kPaused;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE,
                    [self] { self->pauseDLTasks(velora::kTaskSchedulerNone, kDLTaskPauseReasonManagerPaused); });
    _onInfo(DLInfoMsgPaused, 0, 0, "");
    return 0;
}

int DLManager::resume() {
    VLOGD("this %p", static_cast<void*>(this));
    _in->flow.pauseReason = 0;
    DLManagerState expected = DLManagerState::kPaused;
    if (!_state.compare_exchange_strong(expected, DLManagerState::kRunning)) return 0;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE, [self] { self->resumeDLTasksIfNeeded(velora::kTaskSchedulerNone); });
    _onInfo(DLInfoMsgRunning, 0, 0, "");
    if (!isFileCacheCompleted()) startDLSchedulerTimer();
    return 0;
}

bool DLManager::isPaused() { return _state.load() == DLManagerState::kPaused; }

bool DLManager::pauseDLTasks(velora::TaskSchedulerType type, velora::DLTaskPauseReason reason) {
    std::lock_guard guard(_dlTasksLock);
    if (!isRunning()) return false;
    bool paused = false;
    for (const auto& task : _dlTasks) {
        if (task->isPaused()) continue;
        if (type != velora::kTaskSchedulerNone && task->getTaskScheduler() != type) continue;
        task->pause(true, reason);
        VLOGD("scheduler:%d, reason:%d", static_cast<int>(task->getTaskScheduler()), static_cast<int>(reason));
        paused = true;
    }
    return paused;
}

void DLManager::resumeDLTasksIfNeeded(velora::TaskSchedulerType type) {
    auto scheduler = servicesScheduler();
    if (_state.load() == DLManagerState::kPaused || (scheduler && scheduler->isPreciseFlowControlPaused())) {
        VLOGD("not allow resume");
        return;
    }
    if (type == velora::kTaskSchedulerNone) {
        resumeDLTasks(velora::kTaskSchedulerMain);
        if (!(scheduler && scheduler->isSubDLSchedulerTaskPaused())) resumeDLTasks(velora::kTaskSchedulerSub);
        return;
    }
    resumeDLTasks(type);
}

bool DLManager::resumeDLTasks(velora::TaskSchedulerType type) {
    bool resumed = false;
    for (const auto& task : copyRunningTasks()) {
        if (task->getTaskScheduler() != type) continue;
        task->pause(false, velora::kDLTaskPauseReasonNone);
        VLOGD("scheduler:%d", static_cast<int>(type));
        resumed = true;
    }
    return resumed;
}

bool DLManager::isDataDownloadPaused() { return _in->flow.dataPaused(isPaused()); }

bool DLManager::isDLBufferLimitPaused() { return _in->flow.bufferLimitPaused.load(); }

bool DLManager::isPausedSinceCacheFullInMobile() { return _in->flow.pausedSinceCacheFullInMobile.load(); }

void DLManager::setFlowControlLimit(bool precise, int64_t wifiMax, int64_t wifiMin, bool needMobile, int64_t mobileMax,
                                    int64_t mobileMin) {
    if (isPreviewSchedulerEnabled()) {
        VLOGD("disable flow control when preview scheduler");
        return;
    }
    _in->flow.setLimits({precise, wifiMax, wifiMin, needMobile, mobileMax, mobileMin});
    VLOGD("precise:%d, wifiLimitMax:%lld,wifiLimitMin:%lld,isNeedMobile:%d, mobileLimitMax:%lld,mobileLimitMin:%lld",
          precise ? 1 : 0, static_cast<long long>(wifiMax), static_cast<long long>(wifiMin), needMobile ? 1 : 0,
          static_cast<long long>(mobileMax), static_cast<long long>(mobileMin));
}

int64_t DLManager::flowControlLimitFor(int64_t wifiLimit, int64_t mobileLimit) {
    // With several tasks the schedulers pace by task count instead.
    if (_ignoreFlowControlWhenMultiSegment && _maxTaskCount.load() > 1) return -1;
    return _in->flow.limitFor(velora::NetworkUtil::getNetworkType(), wifiLimit, mobileLimit);
}

int64_t DLManager::getFlowControlLimitMaxTimeMs() {
    return flowControlLimitFor(_in->flow.wifiMaxTimeMs.load(), _in->flow.mobileMaxTimeMs.load());
}

int64_t DLManager::getFlowControlLimitMinTimeMs() {
    return flowControlLimitFor(_in->flow.wifiMinTimeMs.load(), _in->flow.mobileMinTimeMs.load());
}

bool DLManager::isEnabledPreciseFlowControl() { return _in->flow.preciseFlowControl.load(); }

void DLManager::handleNextCheckPreciseFlowControlDownloadBytes(int64_t bytes) {
    _in->flow.preciseCheckMark = _in->messages.downloadMediaBytes.load();
    _in->flow.preciseCheckAmount = bytes;
    if (bytes >= 1) VLOGD("downloadBytes:%lld", static_cast<long long>(bytes));
}

void DLManager::handleResumeTaskIfPausedByCacheFullInMobile() {
    if (auto provider = servicesProvider()) resumeTaskIfMobileCacheNotFull(provider->getCurrentReadPosition());
}

void DLManager::handleResumeTaskIfPausedByDLBufferLimit() {
    if (_in->flow.bufferLimitPaused.load()) onCheckDLBufferLimitResume(nullptr, 0, 0, true);
}

int DLManager::onCheckDLBufferLimitResume(const char* /*url*/, int64_t playTimeUs, int64_t thresholdUs, bool force) {
    std::lock_guard guard(_dlTasksLock);
    std::shared_ptr<DownloadUserInfoProvider> provider;
    {
        std::lock_guard providerGuard(_providerLock);
        provider = _downloadInfoProvider;
    }
    if (!provider) return false;
    if (_dlTasks.empty()) {
        _in->flow.bufferLimitPaused = false;
        return false;
    }
    bool resumed = false;
    for (const auto& task : _dlTasks) {
        // Segments and keys have their own pacing; only the main file is held.
        if (task->getUrlIndex() != _urlIndex) continue;
        const int64_t timeMs = provider->getTimePositionMsByBytePosition(task->curReadPosition(), true, -1);
        if (force || flowAheadUs(timeMs, playTimeUs) < thresholdUs) {
            task->pause(false, velora::kDLTaskPauseReasonNone);
            _in->flow.bufferLimitPaused = false;
            resumed = true;
        }
    }
    return resumed;
}

bool DLManager::isBufferLimitOpen() {
    auto provider = servicesProvider();
    return provider && provider->isDLBufferLimitOpen();
}

void DLManager::setMaxTaskCount(int32_t count) {
    if (count < 1 || count == _in->flow.configMaxTaskCount.load()) return;
    if (count >= 2 && isMemoryMode()) {
        VLOGD("memorymode can not set task count");
        return;
    }
    _in->flow.configMaxTaskCount = count;
    VLOGD("configDLStrategyMaxTaskCount %d", count);
    if (isRunning()) {
        auto self = shared_from_this();
        _taskQueue.post(TURBO_HERE, [self] { self->_onDLEvent(velora::DLEventMaxTaskCountChanged, nullptr, -1); });
    }
}

void DLManager::handleSwitchToLargeInterleavedAVDLStrategy(int32_t /*streamCount*/) {
    _largeInterleavedSwitched = true;
    auto provider = servicesProvider();
    if (!provider) return;
    setMaxTaskCount(std::atoi(provider->getSettingOption("vl_lilav_cache_thread", "", "", "5").c_str()));
}

void DLManager::handlePauseTasks(velora::TaskSchedulerType type, velora::DLTaskPauseReason reason) {
    pauseDLTasks(type, reason);
}

void DLManager::handleResumeTasks(velora::TaskSchedulerType type) { resumeDLTasksIfNeeded(type); }

void DLManager::setNeedPausedScheduleWhenError(bool flag) { _in->flow.needPausedScheduleWhenError = flag; }

}  // namespace dl
