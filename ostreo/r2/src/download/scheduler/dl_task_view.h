#pragma once

// What a scheduler sees of one running range task: positions, timing, speed
// figures and the few marks it sets. The range task implements it; schedulers
// call it only on the download manager's task loop, so implementations need
// to be safe against the task's own network thread, not against other callers.

#include <cstdint>
#include <memory>
#include <string>

#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

class DLTaskView {
public:
    virtual ~DLTaskView() = default;

    // Position the manager last handled data for (the range start at
    // creation, 0 without a range); schedulers order tasks by it.
    virtual int64_t getProcessingPosition() const = 0;
    // Range start as requested, -1 for a request without a range.
    virtual int64_t readStartPosition() const = 0;
    virtual int64_t curReadPosition() const = 0;
    // Smaller of the hard and the soft range end; -1 is an open end.
    virtual int64_t readEndPosition() const = 0;
    virtual int64_t getOriginRangeEnd() const = 0;
    virtual int64_t getSoftRangeEnd() const = 0;
    virtual void setSoftRangeEnd(int64_t end) = 0;
    virtual bool isFromSecondSegment() const = 0;
    virtual bool isSecondSegmenting() const = 0;
    virtual void setSecondSegmenting(bool splitting) = 0;
    virtual TaskSchedulerType getSchedulerType() const = 0;
    virtual int32_t getErrorCode() const = 0;
    // Ends the task with this error through the manager's error path.
    virtual void forceError(int32_t error) = 0;

    virtual bool isConnected() const = 0;
    virtual bool isConnecting() const = 0;
    virtual bool isInSpeedControl() const = 0;
    // -1 unknown, 0 a new connection, 1 a reused one.
    virtual int32_t getConnectionReusedState() const = 0;
    // Request to response, ms; the task's connect time.
    virtual int64_t getCostTimeMsBeforeResponse() const = 0;
    // Reading time without a pause, ms.
    virtual int64_t getContinuousReadTimeMs() const = 0;
    virtual int64_t getReadTimeMs() const = 0;
    // Bytes per second over the last windowMs; cutToReadTime limits the
    // window to the time since reading began.
    virtual int64_t getRecentSpeedAfterConnect(int64_t windowMs, bool cutToReadTime) const = 0;
    virtual int64_t getRemainingNetworkBytes() const = 0;
    // 1 when the connection can be reused once the task finishes.
    virtual int32_t reusableAfterFinish() const = 0;
    virtual int64_t getPredictReconnectTimeUs() const = 0;
    virtual int64_t getReadDurationUsAfterReuse() const = 0;
    // Bytes behind the planned start that a task may still read on before a
    // reschedule stops it.
    virtual int64_t getContinueReadToleranceWhenReschedule() const = 0;
    virtual bool isConnectTimeout() const = 0;
    virtual bool isReadTimeout() const = 0;

    // Playlist segment number; -1 for a file range.
    virtual int32_t getTsNo() const = 0;
    // Name of the cached file the task writes.
    virtual std::string getUrlIndex() const = 0;
    // URL as first requested, before redirects.
    virtual std::string getOriginUrl() const = 0;
    // Hands the task to another scheduler; stored only.
    virtual void setTaskScheduler(TaskSchedulerType type) = 0;
    // true pauses reading for the reason; false resumes a paused task.
    virtual void pause(bool paused, DLTaskPauseReason reason) = 0;
};

using DLTaskPtr = std::shared_ptr<DLTaskView>;

}  // namespace velora
