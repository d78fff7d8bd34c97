#pragma once

// Numbers that the download users, the download-manager wrapper and the
// manager exchange about one resource: who uses it (agent bits) and why it was
// paused; then the manager's own state machines, whose numbers its statistics
// and logs print. Plain values, usable from any thread.

#include <cstdint>

namespace velora {

// Agent bits of a download user; a wrapper ORs those of all its users.
enum DLUserAgent : int32_t {
    kDLUserAgentPlay = 1,
    kDLUserAgentDownload = 2,
    kDLUserAgentPreload = 4,
    kDLUserAgentOther = 8,
};

// Why a user paused the manager; the manager keeps the last one for its
// statistics. 1 is the wrapper's own: every remaining user is paused.
enum DLManagerPauseReason : int32_t {
    kDLManagerPauseReasonNone = 0,
    kDLManagerPauseReasonAllUsersPaused = 1,
    kDLManagerPauseReasonPreparedCacheReached = 2,
    kDLManagerPauseReasonStopCaching = 3,
    kDLManagerPauseReasonPreloadCompleted = 4,
};

}  // namespace velora

namespace dl {

// Life of a DLManager: start runs it, pause and resume toggle it, stop ends it.
enum class DLManagerState : int32_t {
    kNotStarted = 0,
    kRunning = 1,
    kPaused = 2,
    kStopped = 3,
};

// Range-request detection, in the order the probes run; a task keeps the step
// it was created in.
enum class DLDetectStep : int32_t {
    kSingleTaskProbe = 0,          // one task at a time; also the step of tasks made outside a probe
    kConcurrentProbe = 1,          // several range tasks at once
    kRangeNotConcurrentProbe = 2,  // one range task at a time: the concurrent probe told nothing
    kNoRangeConcluded = 3,         // neither probe told: taken not to support ranges
    kDone = 4,                     // a result is known or detection gave up
};

// Why the scheduling timer last stopped; the statistics report the number.
enum class DLSchedulerTimerStopReason : int32_t {
    kNeverStopped = -1,
    kManagerStopped = 0,
    kDownloadCompleted = 1,
    kPaused = 2,
    kPausedByError = 3,
    kCacheFileDeleted = 4,
};

}  // namespace dl
