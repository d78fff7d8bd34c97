#pragma once

// The download manager's request face for its schedulers: create, stop, pause
// and resume tasks and report errors. The manager implements it; schedulers
// call it only on the manager's task loop, and an implementation must not call
// back into the scheduler from inside a request.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ostreo/r2/src/download/scheduler/dl_task_view.h"
#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

// Per-task request parameters. preResolvedAddress doubles as the task's tag;
// headers, when not empty, replace the manager's header text.
struct RequestParamSet {
    std::string preResolvedAddress;
    bool keepReferer = true;
    std::string headers;
    // Set for the life of a manager by its configuration.
    bool ignoreRedirectUrl = false;
};

enum M3U8DownloadStatus : int32_t {
    kM3U8DownloadAllComplete = 0,
    kM3U8DownloadCompleteWithinTolerance = 1,
    kM3U8DownloadTooManyGivenUp = 2,
};

class DLStrategyHandler {
public:
    virtual ~DLStrategyHandler() = default;

    // 0 when the task was created; anything else ends a creation loop.
    virtual int handleCreateNormalDLTask(int64_t start, int64_t end, bool fromSecondSegment,
                                         TaskSchedulerType type) = 0;
    virtual void handleStopAllTasks() = 0;
    virtual void handleStopDLTask(const DLTaskPtr& task, bool reuse, StopDLTaskReason reason) = 0;
    virtual void handleNormalError(int32_t error) = 0;
    virtual void handleTriggerSchedule(int64_t delayUs) = 0;
    virtual void handleMaxTaskCountChanged(int32_t count) = 0;
    virtual int handleCreateM3u8TsDLTask(int32_t segment, TaskSchedulerType type,
                                         const std::shared_ptr<RequestParamSet>& params) = 0;
    virtual void handleM3U8TsDownloadError(const std::string& urlIndex, int32_t segment, int32_t error,
                                           const std::string& originalUrl) = 0;
    virtual void handleAllM3u8TsDownloadStatus(M3U8DownloadStatus status, const std::set<int32_t>& givenUp,
                                               int32_t lastError) = 0;
    virtual void handleConcurrenceError() = 0;
    virtual void handleTargetDownloadSizeCompleted() = 0;
    virtual void handleDownloadedTsNosUpdate() = 0;
    virtual void handleTsDownloadedEver(int32_t segment) = 0;
    virtual void handleDownloadM3u8KeyIfNeeded(int32_t segment) = 0;
    virtual void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) = 0;
    virtual void handleResumeTasks(TaskSchedulerType type) = 0;
    virtual void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                                 int64_t value) = 0;
    virtual void handleDownloadM3u8InitSectionIfNeeded(int32_t segment) = 0;
    // -1: no byte-driven check.
    virtual void handleNextCheckPreciseFlowControlDownloadBytes(int64_t bytes) = 0;
    virtual void handleResumeTaskIfPausedByCacheFullInMobile() = 0;
    virtual void handleResumeTaskIfPausedByDLBufferLimit() = 0;

    // Requests of the progressive scheduler's working half and its strategies.
    virtual void handleSecondSegmentError(int32_t error) = 0;
    // True when the manager switches to another URL for this error.
    virtual bool tryChangeUrlWhenErrorIfNeeded(int32_t error) = 0;
    virtual void handleSwitchToLargeInterleavedAVDLStrategy(int32_t streamCount) = 0;
    virtual void handleStopTasks(TaskSchedulerType type) = 0;
    virtual void handlePreviewDataDownloadCompleted(const DLPreviewInfoPtr& info) = 0;
};

}  // namespace velora
