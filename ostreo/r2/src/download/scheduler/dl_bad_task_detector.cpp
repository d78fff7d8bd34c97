/*
 * Judges running downloads one call at a time: findBadDLTask first lets a tolerance ratio recover,
 * then looks for a connect that takes too long, and only if there is none for a task that reads
 * too slowly. The limits come from the tasks in the list, then from the history that
 * notifyTaskFinished fills, then from fixed defaults. One ratio loosens both checks: connect
 * limits are divided by it and speed limits multiplied by it. A reported task shrinks the ratio,
 * and elapsed time brings it back up to 1.
 */
#include "ostreo/r2/src/download/scheduler/dl_bad_task_detector.h"

#include <algorithm>

#include "ostreo/turbo/log.h"

namespace velora {

namespace {
constexpr int64_t kBadTaskMinReadMs = 3000;
// Also the age at which notifyTaskFinished drops records, so it must not be shorter than the speed
// window below.
constexpr int64_t kBadTaskConnectHistoryMs = 60000;
constexpr int64_t kBadTaskSpeedHistoryMs = 10000;
constexpr float kBadTaskAttenuation = 0.7f;
constexpr float kBadTaskRecoveryPerSecond = 0.005f;
constexpr int64_t kBadTaskSlowestSpeed = 5120;

// Takes the best of three windows, so a dip in the last second does not make a task look slow
// while its 3 s or 5 s speed is still good.
int64_t badTaskFastestSpeed(const DLTaskView& task) {
    int64_t best = task.getRecentSpeedAfterConnect(1000, true);
    best = std::max(best, task.getRecentSpeedAfterConnect(3000, true));
    best = std::max(best, task.getRecentSpeedAfterConnect(5000, true));
    return best;
}

// Limit from a mean speed: 30 % of it, scaled by the ratio.
int64_t badTaskLimitFromMean(int64_t mean, float ratio) {
    // The 30 % is cut to a whole number before scaling: a mean of 10000 gives 3000, and 2100 at
    // ratio 0.7. A mean of 3 or less gives 0, which no speed of zero or more falls below.
    auto base = static_cast<float>(static_cast<int64_t>(static_cast<double>(mean) * 0.3));
    return static_cast<int64_t>(base * ratio);
}
}  // namespace

DLBadTaskDetector::DLBadTaskDetector(std::shared_ptr<const turbo::Clock> clock) : _clock(std::move(clock)) {}

int64_t DLBadTaskDetector::nowMs() const { return _clock->nowUs() / 1000; }

void DLBadTaskDetector::recoverRatio() {
    int64_t now = nowMs();
    // Zero means that no time has been stored yet; this call starts the count and leaves the ratio
    // as it is.
    if (_lastRecoveryTimeMs <= 0) {
        _lastRecoveryTimeMs = now;
        return;
    }
    int64_t passed = now - _lastRecoveryTimeMs;
    if (passed < 1000) return;
    int64_t seconds = passed / 1000;
    double ratio = static_cast<double>(mJudgeBadTaskAttenuationRatio) +
                   static_cast<double>(seconds) * static_cast<double>(kBadTaskRecoveryPerSecond);
    mJudgeBadTaskAttenuationRatio = static_cast<float>(std::min(1.0, ratio));
    // Advances by the seconds credited, not to the current time, so the rest is kept: after 2500
    // ms the ratio gains 0.01 and 500 ms count towards the next call.
    _lastRecoveryTimeMs += seconds * 1000;
}

DLTaskPtr DLBadTaskDetector::findBadDLTask(const DLTaskList& tasks) {
    if (tasks.empty()) return nullptr;
    // Must run before the checks and the attenuation: the limits need the current ratio, and time
    // that passed before a bad task is used up here instead of offsetting its attenuation later.
    recoverRatio();
    int64_t avg = averageConnectTimeMs(tasks);
    DLTaskPtr bad = findConnectTimeExceedJudgeLimitTask(tasks, avg);
    if (!bad) bad = findSpeedJudgeTooSlowTask(tasks, avg);
    if (bad) {
        // One step per reported task: 1, 0.7, 0.49. With a 1000 ms average, the connect limit goes
        // from 3000 to 4285 and then 6122 ms.
        mJudgeBadTaskAttenuationRatio *= kBadTaskAttenuation;
        VLOGI("attenuateJudgeBadTaskRatio mJudgeBadTaskAttenuationRatio %f",
              static_cast<double>(mJudgeBadTaskAttenuationRatio));
    }
    return bad;
}

// Connections whose reuse state is not 0 are left out, as their short waits would pull the average
// down. History is consulted only when the list gives no sample. A result of -1 means unknown, so
// callers must test for it before calculating.
int64_t DLBadTaskDetector::averageConnectTimeMs(const DLTaskList& tasks) const {
    int64_t sum = 0;
    int64_t count = 0;
    for (const auto& task : tasks) {
        if (!task->isConnected() || task->getConnectionReusedState() != 0) continue;
        int64_t cost = task->getCostTimeMsBeforeResponse();
        if (cost >= 1) {
            sum += cost;
            ++count;
        }
    }
    if (count > 0) return sum / count;
    int64_t now = nowMs();
    for (const auto& record : _history) {
        if (now - record->finishTimeMs > kBadTaskConnectHistoryMs) break;
        if (record->reusedState == 0 && record->connectTimeMs > 0) {
            sum += record->connectTimeMs;
            ++count;
        }
    }
    return count > 0 ? sum / count : -1;
}

int64_t DLBadTaskDetector::connectTimeLimitMs(int64_t avg) const {
    // An unknown average selects the default, which is still divided by the ratio: 10000 ms
    // becomes 14285 at 0.7.
    int64_t base = avg >= 1 ? 3 * avg : _defaultConnectTimeLimitMs;
    if (mJudgeBadTaskAttenuationRatio > 0.0f) {
        return static_cast<int64_t>(static_cast<float>(base) / mJudgeBadTaskAttenuationRatio);
    }
    return _defaultConnectTimeLimitMs;
}

// Only the longest wait is compared with the limit, and it must exceed it, not just reach it. On a
// tie the earlier task in the list is kept.
DLTaskPtr DLBadTaskDetector::findConnectTimeExceedJudgeLimitTask(const DLTaskList& tasks, int64_t avg) const {
    DLTaskPtr found;
    int64_t longest = 0;
    for (const auto& task : tasks) {
        if (!task->isConnecting() || task->isInSpeedControl()) continue;
        int64_t cost = task->getCostTimeMsBeforeResponse();
        if (cost > longest) {
            longest = cost;
            found = task;
        }
    }
    if (!found) return nullptr;
    int64_t limit = connectTimeLimitMs(avg);
    if (longest <= limit) return nullptr;
    VLOGI("findConnectTimeExceedJudgeLimitTask foundMaxConnectingTime %lld judgeBadTaskConnectTimeLimit %lld",
          static_cast<long long>(longest), static_cast<long long>(limit));
    return found;
}

// Tries three sources in order: the mean 3 s speed of the other tasks, the mean of tasks finished
// in the last 10 s, then the fixed 5120. The candidate is left out so that its own low speed does
// not lower the limit it is measured against.
int64_t DLBadTaskDetector::speedLimit(const DLTaskList& tasks, const DLTaskPtr& candidate) const {
    int64_t sum = 0;
    int64_t count = 0;
    if (tasks.size() > 1) {
        for (const auto& task : tasks) {
            if (task == candidate || task->getReadTimeMs() <= kBadTaskMinReadMs) continue;
            int64_t speed = task->getRecentSpeedAfterConnect(3000, true);
            if (speed >= 1) {
                sum += speed;
                ++count;
            }
        }
        if (count > 0 && sum / count > 0) return badTaskLimitFromMean(sum / count, mJudgeBadTaskAttenuationRatio);
    }
    sum = 0;
    count = 0;
    int64_t now = nowMs();
    for (const auto& record : _history) {
        if (now - record->finishTimeMs > kBadTaskSpeedHistoryMs) break;
        if (record->speed > 0) {
            sum += record->speed;
            ++count;
        }
    }
    if (count > 0 && sum / count >= 1) return badTaskLimitFromMean(sum / count, mJudgeBadTaskAttenuationRatio);
    return static_cast<int64_t>(static_cast<float>(kBadTaskSlowestSpeed) * mJudgeBadTaskAttenuationRatio);
}

DLTaskPtr DLBadTaskDetector::findSpeedJudgeTooSlowTask(const DLTaskList& tasks, int64_t avg) const {
    // The flag is never cleared in this class, so one notification turns speed judgement off for
    // the detector's lifetime.
    if (_notSupportRange) return nullptr;
    DLTaskPtr found;
    int64_t foundSpeed = 0;
    for (const auto& task : tasks) {
        if (task->isConnecting() || task->isInSpeedControl()) continue;
        if (task->getContinuousReadTimeMs() <= kBadTaskMinReadMs) continue;
        int64_t speed = badTaskFastestSpeed(*task);
        int64_t remaining = task->getRemainingNetworkBytes();
        // Without a speed there is nothing to divide by, so a stalled task gets no estimate and
        // stays a candidate.
        if (speed > 0 && remaining > 0) {
            // Saturate instead of overflowing for huge remainders.
            int64_t estimate = remaining > INT64_MAX / 1000 ? INT64_MAX : remaining * 1000 / speed;
            // The estimate is in milliseconds. With 5000 bytes left at 1000 per second it is 5000,
            // which is skipped when the average connect takes 3000, as it is under 6000.
            if (estimate < 2000 || (avg > 0 && estimate < 2 * avg)) continue;
        }
        if (!found || speed < foundSpeed || foundSpeed == 0) {
            found = task;
            foundSpeed = speed;
        }
    }
    if (!found) return nullptr;
    int64_t limit = speedLimit(tasks, found);
    if (foundSpeed >= limit) return nullptr;
    VLOGI(
        "findSpeedJudgeTooSlowTask taskspeed %lld limit %lld current %lld 1sec %lld 21sec %lld 3sec %lld 4sec %lld "
        "5sec %lld",
        static_cast<long long>(foundSpeed), static_cast<long long>(limit),
        static_cast<long long>(found->readEndPosition()),
        static_cast<long long>(found->getRecentSpeedAfterConnect(1000, true)),
        static_cast<long long>(found->getRecentSpeedAfterConnect(2000, true)),
        static_cast<long long>(found->getRecentSpeedAfterConnect(3000, true)),
        static_cast<long long>(found->getRecentSpeedAfterConnect(4000, true)),
        static_cast<long long>(found->getRecentSpeedAfterConnect(5000, true)));
    return found;
}

// Call this when the task ends: the record is stamped with the current time, not with one taken
// from the task.
void DLBadTaskDetector::notifyTaskFinished(const DLTaskPtr& task) {
    if (!task || task->getReadTimeMs() <= kBadTaskMinReadMs) return;
    int64_t now = nowMs();
    while (!_history.empty() && now - _history.back()->finishTimeMs > kBadTaskConnectHistoryMs) _history.pop_back();
    auto record = std::make_shared<DLTaskNetPerformance>();
    record->speed = task->getRecentSpeedAfterConnect(3000, true);
    record->finishTimeMs = now;
    record->reusedState = task->getConnectionReusedState();
    record->connectTimeMs = task->getCostTimeMsBeforeResponse();
    // Adding at the front keeps the newest record first; the early breaks in the history scans and
    // the trimming from the back rely on that order.
    _history.push_front(std::move(record));
}

}  // namespace velora
