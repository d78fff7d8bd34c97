#pragma once

// Finds the one running task whose connect time or speed is worst, judged
// against the other tasks and recently finished ones, and grows more tolerant
// after every bad task it reports. Used by one scheduler on the download
// manager's task loop; not thread-safe.

#include <cstdint>
#include <deque>
#include <memory>

#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/turbo/clock.h"

namespace velora {

// One finished task that had read for more than 3 s.
struct DLTaskNetPerformance {
    int64_t speed = -1;
    int64_t finishTimeMs = 0;
    int64_t connectTimeMs = 0;
    int32_t reusedState = -1;
};

class DLBadTaskDetector {
public:
    static constexpr int32_t kDefaultConnectTimeLimitMs = 10000;

    explicit DLBadTaskDetector(std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());

    // The worst task of the list, or null; attenuates the ratio when found.
    DLTaskPtr findBadDLTask(const DLTaskList& tasks);
    void notifyTaskFinished(const DLTaskPtr& task);
    void notifyNotSupportRangeRequest() { _notSupportRange = true; }

    void setDefaultConnectTimeLimitMs(int32_t ms) { _defaultConnectTimeLimitMs = ms; }
    int32_t defaultConnectTimeLimitMs() const { return _defaultConnectTimeLimitMs; }
    float attenuationRatio() const { return mJudgeBadTaskAttenuationRatio; }

    // The parts of the judgement, visible for the scheduler's log and tests.
    int64_t averageConnectTimeMs(const DLTaskList& tasks) const;
    int64_t connectTimeLimitMs(int64_t avgConnectMs) const;
    int64_t speedLimit(const DLTaskList& tasks, const DLTaskPtr& candidate) const;

private:
    int64_t nowMs() const;
    void recoverRatio();
    DLTaskPtr findConnectTimeExceedJudgeLimitTask(const DLTaskList& tasks, int64_t avg) const;
    DLTaskPtr findSpeedJudgeTooSlowTask(const DLTaskList& tasks, int64_t avg) const;

    std::shared_ptr<const turbo::Clock> _clock;
    std::deque<std::shared_ptr<DLTaskNetPerformance>> _history;  // newest first
    bool _notSupportRange = false;
    float mJudgeBadTaskAttenuationRatio = 1.0f;
    int64_t _lastRecoveryTimeMs = 0;
    int32_t _defaultConnectTimeLimitMs = kDefaultConnectTimeLimitMs;
};

}  // namespace velora
