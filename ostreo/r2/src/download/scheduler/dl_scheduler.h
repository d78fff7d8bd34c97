#pragma once

// Base of the download schedulers of one media resource: event dispatch, the
// scheduling gate, task stop and error basics, the bad-task detector and the
// statistics counters. Every call comes on the download manager's task loop;
// a scheduler takes no locks and keeps no thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "ostreo/r2/src/download/scheduler/dl_bad_task_detector.h"
#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_strategy_handler.h"
#include "ostreo/turbo/clock.h"

namespace velora {

class VeloraStat;

class DLScheduler {
public:
    static constexpr int64_t MAX_RANGE_TIME_MS = 120000;
    static constexpr int64_t RESCHEDULE_FILLED_TIME_MS_THRESHOLD = 5000;
    static constexpr int64_t kWaitCompletedMaxBytes = 1048576;

    DLScheduler(std::shared_ptr<DLInfoProvider> provider, std::shared_ptr<DLStrategyHandler> handler,
                std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    virtual ~DLScheduler();

    virtual const std::set<int32_t>& getDownloadedM3u8TsNos() const { return _downloadedTsNos; }
    virtual int getType() const = 0;
    virtual bool isSubDLSchedulerTaskPaused() = 0;
    // True when the event is fully handled and no planning follows.
    virtual bool dealWithSpecialEvent(DLEventType type, const DLTaskPtr& task, int arg) = 0;
    virtual void adjustSegmentsIfNeeded(DLEventType type) = 0;
    virtual void dealWithTaskFinished(const DLTaskPtr& task);
    virtual void dealWithTaskError(const DLTaskPtr& task);

    void onDLEvent(DLEventType type, const DLTaskPtr& task, int arg);
    void onCollectStat(VeloraStat* stat) const;

    bool isAllowSchedule();
    void handleStopDLTask(const DLTaskPtr& task, bool reuse, StopDLTaskReason reason);
    void adjustMaxContinuousTaskErrorCount();
    bool isFastError(int32_t error);
    static bool isNoNetworkError(int32_t error);
    DLTaskPtr findBadDLTask();
    // Whether a task about to be stopped had better be left to finish so its
    // connection can be reused.
    bool shouldWaitDownloadCompleted(const DLTaskPtr& task);

    int64_t getBitRate() { return _provider->getBitRate(); }
    int64_t getCurrentPlayTimePositionMs() { return _provider->getCurrentPlayTimePositionMs(); }
    int64_t getCurrentNeedBufferTimeMs() { return _provider->getCurrentNeedBufferTimeMs(); }
    int64_t getTargetCacheMs() { return _provider->getTargetCacheMs(); }
    int32_t getMaxTaskCount() const { return mCurrentDLStrategyMaxTaskCount; }
    bool isOnlyAllowSingleTask() const { return mCurrentDLStrategyMaxTaskCount == 1; }
    void setMaxTaskCount(int32_t count) { mCurrentDLStrategyMaxTaskCount = count; }

    DLBadTaskDetector& badTaskDetector() { return _detector; }
    int32_t maxContinuousTaskErrorCount() const { return mMaxContinuousTaskErrorCount; }
    bool isPreciseFlowControlPaused() const { return mPreciseFlowControlPaused != 0; }

protected:
    std::shared_ptr<DLInfoProvider> _provider;
    std::shared_ptr<DLStrategyHandler> _handler;
    DLBadTaskDetector _detector;
    int32_t mCurrentDLStrategyMaxTaskCount = 1;
    std::set<int32_t> _downloadedTsNos;
    int32_t mPreciseFlowControlPaused = 0;
    int32_t mMaxContinuousTaskErrorCount = 1;
    int32_t mReturnByCacheControlCount = 0;
    int32_t mReturnByTargetSizeCount = 0;
    int32_t mReturnAndNoneTaskCount = 0;
    int32_t mReturnByNotAllowCount = 0;
    std::atomic<int32_t> mResumeTaskWhenBufferingCount{0};
};

}  // namespace velora
