#pragma once

// How the playlist sub-scheduler asks the playlist scheduler for work: create,
// pause and resume its segment tasks, learn a segment's state and how far the
// main scheduler is ahead of play. Called only on the download manager's task
// loop.

#include <cstdint>

#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

class M3U8DLSchedulerHandler {
public:
    virtual ~M3U8DLSchedulerHandler() = default;

    virtual bool isTsDownloaded(int32_t tsNo) = 0;
    virtual bool isTsDownloadError(int32_t tsNo) = 0;
    // Some running task of any scheduler fetches the segment.
    virtual bool isTsDownloading(int32_t tsNo) = 0;
    // True when a task was asked for; false when the segment proved downloaded.
    virtual bool handleCreateTask(int32_t tsNo, TaskSchedulerType type) = 0;
    virtual void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) = 0;
    virtual void handleResumeTasks(TaskSchedulerType type) = 0;
    // Another scheduling pass, at once.
    virtual void handleTriggerSchedule() = 0;
    // Media ms filled ahead of the play position by the main scheduler.
    virtual int64_t getFilledTimeMs() = 0;
    virtual void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                                 int64_t value) = 0;
};

}  // namespace velora
