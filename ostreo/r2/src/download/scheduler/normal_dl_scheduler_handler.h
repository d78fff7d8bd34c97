#pragma once

// How the progressive sub-scheduler asks its main scheduler for work: create,
// pause, resume and stop its tasks, find free preview ranges and report
// finished samples. Called only on the download manager's task loop.

#include <cstdint>

#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

class NormalDLSchedulerHandler {
public:
    virtual ~NormalDLSchedulerHandler() = default;
    // True when the manager created the task.
    virtual bool handleCreateTask(int64_t start, int64_t end, TaskSchedulerType type) = 0;
    virtual void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) = 0;
    virtual void handleResumeTasks(TaskSchedulerType type) = 0;
    virtual void handleStopTasks(TaskSchedulerType type) = 0;
    virtual void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                                 int64_t value) = 0;
    // First range of [start, end] neither cached nor fetched by a preview task.
    virtual std::shared_ptr<DLSegment> findPreviewTaskSegment(int64_t start, int64_t end) = 0;
    // Media time filled ahead of the play position, ms.
    virtual int64_t getFilledTimeMs() = 0;
    virtual void handlePreviewDataDownloadCompleted(const DLPreviewInfoPtr& info) = 0;
};

}  // namespace velora
