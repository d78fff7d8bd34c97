// DLManager: pause, resume and flow control.

#include <cstdlib>
#include <limits>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/network_util.h"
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
    _pauseReason = reason;
    _state = 2;
    _schedulerTimerStarted.exchange(false);
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_DL_SCHEDULER);
    _schedulerTimerStopReason = 2;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE,
                    [self] { self->pauseDLTasks(velora::kTaskSchedulerNone, kDLTaskPauseReasonManagerPaused); });
    _onInfo(DLInfoMsgPaused, 0, 0, "");
    return 0;
}

int DLManager::resume() {
    VLOGD("this %p", static_cast<void*>(this));
    _pauseReason = 0;
    int32_t expected = 2;
    if (!_state.compare_exchange_strong(expected, 1)) return 0;
    auto self = shared_from_this();
    _taskQueue.post(TURBO_HERE, [self] { self->resumeDLTasksIfNeeded(velora::kTaskSchedulerNone); });
    _onInfo(DLInfoMsgRunning, 0, 0, "");
    if (!isFileCacheCompleted()) startDLSchedulerTimer();
    return 0;
}

bool DLManager::isPaused() { return _state.load() == 2; }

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
    if (_state.load() == 2 || (scheduler && scheduler->isPreciseFlowControlPaused())) {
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

bool DLManager::isDataDownloadPaused() {
    return isPaused() || _bufferLimitPaused.load() || _pausedSinceCacheFullInMobile.load();
}

bool DLManager::isDLBufferLimitPaused() { return _bufferLimitPaused.load(); }

bool DLManager::isPausedSinceCacheFullInMobile() { return _pausedSinceCacheFullInMobile.load(); }

void DLManager::setFlowControlLimit(bool precise, int64_t wifiMax, int64_t wifiMin, bool needMobile, int64_t mobileMax,
                                    int64_t mobileMin) {
    if (isPreviewSchedulerEnabled()) {
        VLOGD("disable flow control when preview scheduler");
        return;
    }
    _preciseFlowControl = precise;
    _wifiMaxTimeMs = wifiMax;
    _wifiMinTimeMs = wifiMin;
    _isNeedMobileFlowControl = needMobile;
    _mobileMaxTimeMs = mobileMax;
    _mobileMinTimeMs = mobileMin;
    VLOGD("precise:%d, wifiLimitMax:%lld,wifiLimitMin:%lld,isNeedMobile:%d, mobileLimitMax:%lld,mobileLimitMin:%lld",
          precise ? 1 : 0, static_cast<long long>(wifiMax), static_cast<long long>(wifiMin), needMobile ? 1 : 0,
          static_cast<long long>(mobileMax), static_cast<long long>(mobileMin));
}

int64_t DLManager::flowControlLimitFor(int64_t wifiLimit, int64_t mobileLimit) {
    // With several tasks the schedulers pace by task count instead.
    if (_ignoreFlowControlWhenMultiSegment && _maxTaskCount.load() > 1) return -1;
    const int32_t network = velora::NetworkUtil::getNetworkType();
    if (network == 1 || network == velora::NetworkUtil::kTypeUnknown) return wifiLimit;
    return _isNeedMobileFlowControl.load() ? mobileLimit : -1;
}

int64_t DLManager::getFlowControlLimitMaxTimeMs() {
    return flowControlLimitFor(_wifiMaxTimeMs.load(), _mobileMaxTimeMs.load());
}

int64_t DLManager::getFlowControlLimitMinTimeMs() {
    return flowControlLimitFor(_wifiMinTimeMs.load(), _mobileMinTimeMs.load());
}

bool DLManager::isEnabledPreciseFlowControl() { return _preciseFlowControl.load(); }

void DLManager::handleNextCheckPreciseFlowControlDownloadBytes(int64_t bytes) {
    _preciseCheckMark = _downloadMediaBytes.load();
    _preciseCheckAmount = bytes;
    if (bytes >= 1) VLOGD("downloadBytes:%lld", static_cast<long long>(bytes));
}

void DLManager::handleResumeTaskIfPausedByCacheFullInMobile() {
    if (auto provider = servicesProvider()) resumeTaskIfMobileCacheNotFull(provider->getCurrentReadPosition());
}

void DLManager::handleResumeTaskIfPausedByDLBufferLimit() {
    if (_bufferLimitPaused.load()) onCheckDLBufferLimitResume(nullptr, 0, 0, true);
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
        _bufferLimitPaused = false;
        return false;
    }
    bool resumed = false;
    for (const auto& task : _dlTasks) {
        // Segments and keys have their own pacing; only the main file is held.
        if (task->getUrlIndex() != _urlIndex) continue;
        const int64_t timeMs = provider->getTimePositionMsByBytePosition(task->curReadPosition(), true, -1);
        if (force || flowAheadUs(timeMs, playTimeUs) < thresholdUs) {
            task->pause(false, velora::kDLTaskPauseReasonNone);
            _bufferLimitPaused = false;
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
    if (count < 1 || count == _configMaxTaskCount.load()) return;
    if (count >= 2 && isMemoryMode()) {
        VLOGD("memorymode can not set task count");
        return;
    }
    _configMaxTaskCount = count;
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

void DLManager::setNeedPausedScheduleWhenError(bool flag) { _needPausedScheduleWhenError = flag; }

}  // namespace dl
