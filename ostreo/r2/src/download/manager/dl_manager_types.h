#pragma once

// Numbers that the download users, the download-manager wrapper and the
// manager exchange about one resource: who uses it (agent bits) and why it was
// paused. Plain values, usable from any thread.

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
