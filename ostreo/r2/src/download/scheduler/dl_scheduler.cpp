/*
 * Turns each download event into task stops, a gate check and a planning pass, and counts the
 * events that leave a buffering player without progress. Errors and finishes first send a stop
 * request through the handler. A subclass may then claim the event, and what is left must pass the
 * gate before the subclass plans segments. State is asked of the provider anew for every event,
 * while the counters add up until the statistics call copies them out.
 */
#include "ostreo/r2/src/download/scheduler/dl_scheduler.h"

#include <cstdlib>
#include <limits>

#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {
// Lenient integer reading of an option value, as atoi does.
int64_t schedulerOptionValue(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
}  // namespace

// The instance option wins over the global one whenever it is non-empty, even if its value is
// unusable. With "0" and "7000" the limit reads as 0, fails the range check and leaves the
// detector's own default in place; 7000 is not tried. The upper bound keeps the cast to 32 bits
// from changing the value.
DLScheduler::DLScheduler(std::shared_ptr<DLInfoProvider> provider, std::shared_ptr<DLStrategyHandler> handler,
                         std::shared_ptr<const turbo::Clock> clock)
    : _provider(std::move(provider)), _handler(std::move(handler)), _detector(std::move(clock)) {
    std::string value = _provider->getSettingOption("rw.instance.bad_conn_time_ms_threshold");
    if (value.empty()) value = _provider->getSettingOption("rw.global.bad_conn_time_ms_threshold");
    int64_t limit = value.empty() ? 0 : schedulerOptionValue(value);
    if (limit >= 1 && limit <= std::numeric_limits<int32_t>::max()) {
        _detector.setDefaultConnectTimeLimitMs(static_cast<int32_t>(limit));
    }
}

DLScheduler::~DLScheduler() = default;

void DLScheduler::onDLEvent(DLEventType type, const DLTaskPtr& task, int arg) {
    // An error ends here: neither the subclass hook nor planning sees it, so any new task has to
    // come from a later event.
    if (type == DLEventTaskError) {
        dealWithTaskError(task);
        return;
    }
    // A finish falls through after its stop request, so the same event can go on to plan the next
    // segment.
    if (type == DLEventTaskFinish) dealWithTaskFinished(task);
    if (dealWithSpecialEvent(type, task, arg)) return;
    if (isAllowSchedule()) {
        adjustSegmentsIfNeeded(type);
        // Read after planning on purpose: it counts passes that were allowed and still left a
        // buffering player with no running task.
        if (_provider->isBuffering() && _provider->getRunningTaskCount() == 0) ++mReturnAndNoneTaskCount;
    } else if (_provider->isBuffering()) {
        ++mReturnByNotAllowCount;
    }
}

bool DLScheduler::isAllowSchedule() {
    if (_provider->isFileCacheCompleted()) {
        VLOGD("isDownloadAndSaveComplete");
        return false;
    }
    if (_provider->isPaused()) {
        VLOGD("isPaused");
        return false;
    }
    if (_provider->isSchedulePausedByError()) {
        VLOGD("mPausedSchedule ");
        return false;
    }
    return true;
}

void DLScheduler::dealWithTaskFinished(const DLTaskPtr& task) {
    if (!task) return;
    _detector.notifyTaskFinished(task);
    handleStopDLTask(task, false, kStopDLTaskReasonNormal);
}

void DLScheduler::dealWithTaskError(const DLTaskPtr& task) {
    if (!task) return;
    handleStopDLTask(task, false, kStopDLTaskReasonNormal);
}

void DLScheduler::handleStopDLTask(const DLTaskPtr& task, bool reuse, StopDLTaskReason reason) {
    _handler->handleStopDLTask(task, reuse, reason);
}

// Takes a snapshot for the present task limit. setMaxTaskCount does not refresh it, so call this
// again after changing that limit.
void DLScheduler::adjustMaxContinuousTaskErrorCount() {
    mMaxContinuousTaskErrorCount =
        _provider->getMaxContinuousTaskErrorCount(_provider->getMediaType(), mCurrentDLStrategyMaxTaskCount);
}

bool DLScheduler::isFastError(int32_t error) { return _provider->isSchedulerFastError(error); }

bool DLScheduler::isNoNetworkError(int32_t error) { return NetworkUtil::isNoNetworkError(error); }

DLTaskPtr DLScheduler::findBadDLTask() { return _detector.findBadDLTask(_provider->exportRunningDLTasks()); }

// Waiting pays when the rest arrives sooner than a new connection would be made. The cheap
// refusals come first, and each unknown figure (no speed, no connect average) means no wait. For
// example, 69900 bytes at 100000 bytes per second take 699 ms, which is accepted against an
// average connect of 1000 ms.
bool DLScheduler::shouldWaitDownloadCompleted(const DLTaskPtr& task) {
    if (!task) return false;
    if (task->reusableAfterFinish() != 1) {
        VLOGD("not reusable");
        return false;
    }
    if (_provider->getReuseConnectCount() < 1) {
        VLOGD("must had reuse");
        return false;
    }
    if (_provider->isMemoryMode()) {
        VLOGD("in memory mode");
        return false;
    }
    int64_t remaining = task->getRemainingNetworkBytes();
    if (remaining <= 0 || remaining > kWaitCompletedMaxBytes) {
        VLOGD("remainingBytes too large or zero, remainingBytes:%lld", static_cast<long long>(remaining));
        return false;
    }
    int64_t speed = task->getRecentSpeedAfterConnect(3000, false);
    if (speed <= 0) {
        VLOGD("recentSpeed is zero");
        return false;
    }
    // The size check above caps remaining at 1 MiB, so the product cannot overflow, and the speed
    // check rules out a division by zero. The division drops fractions of a millisecond.
    int64_t estimateMs = remaining * 1000 / speed;
    if (estimateMs > 2000) {
        VLOGD("estimateTimeMs:%lld is too large", static_cast<long long>(estimateMs));
        return false;
    }
    int64_t avgConnMs = _provider->getNormalConnectAvgTimeMs();
    if (avgConnMs < 1) {
        VLOGD("avgConnTimeMs is zero");
        return false;
    }
    constexpr float kRate = 0.7f;
    if (static_cast<double>(estimateMs) > static_cast<double>(avgConnMs) * static_cast<double>(kRate)) {
        VLOGD("estimateTimeMs:%lld is too large than avgConnTimeMs:%lld * rate:%0.1f",
              static_cast<long long>(estimateMs), static_cast<long long>(avgConnMs), static_cast<double>(kRate));
        return false;
    }
    return true;
}

void DLScheduler::onCollectStat(VeloraStat* stat) const {
    if (stat == nullptr) return;
    struct Row {
        const char* key;
        int32_t value;
    };
    const Row rows[] = {
        {"an_dl_srccc", mReturnByCacheControlCount},
        {"an_dl_srtsc", mReturnByTargetSizeCount},
        {"an_dl_srntc", mReturnAndNoneTaskCount},
        {"an_dl_srnac", mReturnByNotAllowCount},
        {"an_dl_rtwbc", mResumeTaskWhenBufferingCount.load()},
    };
    // Zero counters are left out, so a missing key means that the case did not occur.
    for (const auto& row : rows) {
        if (row.value > 0) stat->setStat(row.key, static_cast<int>(row.value), false);
    }
}

}  // namespace velora
