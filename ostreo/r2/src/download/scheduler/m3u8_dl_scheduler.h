#pragma once

// Scheduler of a segmented playlist: one task per media segment. Plans a
// window of segments from the first one still missing after the segment the
// demuxer reads, creates tasks while slots are free, stops tasks outside the
// window, replaces bad connections, retries failed segments (every other try
// through a back-up address without the Referer header) and reports when the
// playlist is complete or has given up too much. Serves its sub-scheduler as
// M3U8DLSchedulerHandler. Created and driven by the download manager on its
// task loop only; hold it in a shared pointer so the sub-scheduler can reach it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/scheduler/dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler_handler.h"

class DNSRecord;

namespace velora {

class M3U8SubDLScheduler;
using TsNoList = std::vector<int32_t>;

class M3U8DLScheduler : public DLScheduler,
                        public M3U8DLSchedulerHandler,
                        public std::enable_shared_from_this<M3U8DLScheduler> {
public:
    // Answers of checkPlayableDurationState.
    static constexpr int32_t kPlayableBetween = 0;
    static constexpr int32_t kPlayableEnough = 1;
    static constexpr int32_t kPlayableTooLittle = 2;

    M3U8DLScheduler(std::shared_ptr<DLInfoProvider> provider, std::shared_ptr<DLStrategyHandler> handler,
                    std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    ~M3U8DLScheduler() override;

    // DLScheduler
    int getType() const override { return 1; }
    bool isSubDLSchedulerTaskPaused() override;
    bool dealWithSpecialEvent(DLEventType type, const DLTaskPtr& task, int arg) override;
    void adjustSegmentsIfNeeded(DLEventType type) override;
    void dealWithTaskFinished(const DLTaskPtr& task) override;
    void dealWithTaskError(const DLTaskPtr& task) override;

    // M3U8DLSchedulerHandler
    bool isTsDownloaded(int32_t tsNo) override;
    bool isTsDownloadError(int32_t tsNo) override;
    bool isTsDownloading(int32_t tsNo) override;
    bool handleCreateTask(int32_t tsNo, TaskSchedulerType type) override;
    void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) override;
    void handleResumeTasks(TaskSchedulerType type) override;
    void handleTriggerSchedule() override;
    int64_t getFilledTimeMs() override;
    void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                         int64_t value) override;

    // First segment from the one being opened on that is neither downloaded
    // nor given up; the segment count when there is none.
    int32_t findNextNeedDownloadTs();
    // True when the playlist is done; tells the manager its status then.
    bool checkIfAllM3u8TsDownloadCompletedOrError(int32_t total);
    // One of kPlayable*; nextCheckBytes gets the bytes after which to check again.
    int32_t checkPlayableDurationState(int64_t maxMs, int64_t minMs, int32_t next, int64_t& nextCheckBytes);
    // The segment holding the point targetMs past the buffered media, counted
    // from the reader inside tsNo.
    int32_t getCacheControlTsNo(int32_t tsNo, int64_t targetMs);
    // Last segment for which tasks may be created now.
    int32_t findRestrictEnd(int64_t playMs, int32_t start, int32_t end, int32_t present);
    // Parameters of the next request of a segment; null for the defaults.
    std::shared_ptr<RequestParamSet> getRequestParamSet(int32_t tsNo);

    const std::set<int32_t>& downloadErrorTsNos() const { return mDownloadErrorTsNos; }
    const std::map<int32_t, int32_t>& tsErrorCounts() const { return mTsErrorCounts; }
    M3U8SubDLScheduler* subScheduler() const { return _subScheduler.get(); }

private:
    void adjustMainSchedulerSegments(DLEventType event, int32_t total);
    void adjustSubSchedulerSegmentIfNeeded(DLEventType event);
    void adjustMaxTaskCountIfNeeded();
    bool adjustPreciseFlowControl(int64_t maxMs, int64_t minMs, int32_t next);
    void updateDownloadedTsNos(int32_t start, int32_t end);
    void findTsFileHolesInRange(int32_t start, int32_t end, TsNoList& holes);
    void findTsTaskHolesInRange(const TsNoList& holes, TsNoList& result);
    void rescheduleIfNeeded(DLEventType event, int64_t aheadMs, int32_t start, int32_t end, int32_t total,
                            const TsNoList& holes);
    DLTaskPtr findMaxTsNoTask();
    bool restartBadDLTaskIfNeeded();
    void createTasksInRestrict(int32_t start, int32_t end);
    void createTasksIfNeeded(const TsNoList& tsNos);
    bool createTaskIfNotDownloaded(int32_t tsNo);
    void checkDownloadConcurrenceError(int32_t tsNo, int32_t error);

    std::map<int32_t, int32_t> mTsErrorCounts;
    std::set<int32_t> mDownloadErrorTsNos;
    int32_t mLastTsError = 0;
    std::unique_ptr<M3U8SubDLScheduler> _subScheduler;
    int32_t mContinuousSameErrorCount = 0;
    int32_t mContinuousSameError = 0;
    std::shared_ptr<DNSRecord> _backupRecord;
};

}  // namespace velora
