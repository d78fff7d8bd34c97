#pragma once

// Scheduler of a progressive file: plans byte ranges ahead of the reader, cuts
// the missing parts into segments for free task slots, stops, splits and
// replaces tasks, and judges task errors. Created and driven by the download
// manager on its task loop only; hold it in a shared pointer so its preview
// sub-scheduler can reach it.

#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/r2/src/download/scheduler/dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/fmp4_preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler_handler.h"

namespace velora {

class LargeInterleavedAVDLStrategy;
class NormalSubDLScheduler;
using DLSegmentList = std::vector<DLSegmentPtr>;

class NormalDLScheduler : public DLScheduler,
                          public NormalDLSchedulerHandler,
                          public std::enable_shared_from_this<NormalDLScheduler> {
public:
    static constexpr int64_t kRestoreGapSegmentSize = 1048576;
    static constexpr int64_t kUnknownInfoRangeLimit = 2097152;

    NormalDLScheduler(std::shared_ptr<DLInfoProvider> provider, std::shared_ptr<DLStrategyHandler> handler,
                      std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    ~NormalDLScheduler() override;

    int getType() const override { return 0; }
    bool isSubDLSchedulerTaskPaused() override;
    bool dealWithSpecialEvent(DLEventType type, const DLTaskPtr& task, int arg) override;
    void adjustSegmentsIfNeeded(DLEventType type) override;
    void dealWithTaskFinished(const DLTaskPtr& task) override;
    void dealWithTaskError(const DLTaskPtr& task) override;

    bool handleCreateTask(int64_t start, int64_t end, TaskSchedulerType type) override;
    void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) override;
    void handleResumeTasks(TaskSchedulerType type) override;
    void handleStopTasks(TaskSchedulerType type) override;
    void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                         int64_t value) override;
    std::shared_ptr<DLSegment> findPreviewTaskSegment(int64_t start, int64_t end) override;
    void handlePreviewDataDownloadCompleted(const DLPreviewInfoPtr& info) override;
    int64_t getFilledTimeMs() override;

    // Working helpers, also used by the sample-table strategy.
    void findTaskHolesInRange(const DLHoleList& holes, DLHoleList& out, TaskSchedulerType type);
    void createSegmentsByTaskHoles(int32_t count, int64_t segmentSize, const DLHoleList& holes,
                                   DLSegmentList& out) const;
    int createDLTask(int64_t start, int64_t end, bool fromSecondSegment);
    bool createDLTaskWhenNotSupportRangeRequestIfNeeded(const DLHoleList& holes);
    bool restartBadDLTaskIfNeeded();
    bool segmentOtherTaskIfNeeded(int64_t rangeEnd, int64_t holeBytes);
    bool checkNeedKeepTaskExceptNormalSeekWhenReschedule(const DLTaskPtr& task, DLEventType event);
    DLTaskPtr findMaxReadPositionTask();
    DLTaskPtr findParentTask(const DLTaskPtr& task);

    // Planning steps.
    void initCurrentDLStrategyMaxTaskCount();
    bool adjustMaxTaskCountIfNeeded(DLEventType event);
    void adjustMainSchedulerSegmentsIfNeeded(DLEventType event);
    int64_t findRangeEndPosition(int64_t play, int64_t nextFill, int64_t nextFillTimeMs, int64_t length);
    int64_t findRestrictEnd(int64_t play, int64_t nextFill, int64_t rangeEnd, int64_t presentBytes);
    void createTasksInRestrict(int64_t start, int64_t segmentSize, int64_t restrictEnd);
    void rescheduleIfNeeded(DLEventType event, int64_t filledMs, int64_t start, int64_t rangeEnd, int64_t length,
                            const DLHoleList& holes);
    bool adjustPreciseFlowControl(int64_t maxMs, int64_t minMs, int64_t play, int64_t nextFill, int64_t filledMs);
    void adjustTaskIfMaxTaskCountChanged(int32_t oldCount, int64_t segmentSize);
    void dealWithNotSupportRangeRequest();
    void dealWithTaskNormalHeader(const DLTaskPtr& task);
    bool dealHttpLiveStreamIfNeeded(DLEventType event);
    void initLargeInterleavedAVDLStrategyIfNeeded();
    void adjustSubSchedulerSegmentIfNeeded(DLEventType event);
    // Segment size for a range of this many bytes with the current count.
    int64_t segmentSizeForRange(int64_t rangeLength);

    // Reader of fragment headers for the preview sub-scheduler; set before
    // the first planning pass.
    void setMoofKeyFrameEndParser(DLMoofKeyFrameEndParser parser) { _moofParser = std::move(parser); }
    const DLMoofKeyFrameEndParser& moofKeyFrameEndParser() const { return _moofParser; }
    NormalSubDLScheduler* subScheduler() const { return _subScheduler.get(); }

    bool isForceOneTask() const { return mForceOneTask != 0; }
    bool isWaitingInfoForAdjustMaxTaskCount() const { return mIsWaitingInfoForAdjustMaxTaskCount; }
    int64_t unknownInfoRangeEnd() const { return mUnknownInfoRangeEnd; }
    int32_t taskErrorCount() const { return mTaskErrorCount; }
    int32_t continuousTaskErrorCount() const { return mContinuousTaskErrorCount; }
    bool hasLargeInterleavedStrategy() const { return _largeInterleavedStrategy != nullptr; }
    DLInfoProvider& provider() { return *_provider; }

private:
    struct PlanState;
    PlanState readPlanState();
    int32_t taskCountForDivision() const {
        return mCurrentDLStrategyMaxTaskCount < 1 ? 1 : mCurrentDLStrategyMaxTaskCount;
    }

    int32_t mForceOneTask = 0;
    bool mIsWaitingInfoForAdjustMaxTaskCount = false;
    int64_t mUnknownInfoRangeEnd = 0;
    int64_t mMinSegmentSize = 65536;
    // Failed second-segment tasks; splitting and restarting stop at 4.
    int32_t mTaskErrorCount = 0;
    int32_t mContinuousTaskErrorCount = 0;
    int64_t mLastReadFrameRetryCount = 0;
    bool mLargeInterleavedAVInitFailed = false;
    DLMoofKeyFrameEndParser _moofParser;
    std::shared_ptr<NormalSubDLScheduler> _subScheduler;
    std::unique_ptr<LargeInterleavedAVDLStrategy> _largeInterleavedStrategy;
};

}  // namespace velora
