#pragma once

// Plain values shared by the download manager and its schedulers: missing byte
// ranges, planned segments, media samples, preview samples and the event and
// type numbers they exchange. Values only; no synchronisation of their own.

#include <cstdint>
#include <limits>
#include <memory>

#include "ostreo/r2/src/download/dl_hole.h"
#include "ostreo/r2/src/download/dl_media_data_entry.h"
#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/dl_preview_info.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

// a + b held at the int64 limits: positions near the end of the range must
// not wrap into negative "unknown" values.
inline int64_t dlSaturatingAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// One byte range to fetch, end included.
struct DLSegment {
    DLSegment(int64_t s, int64_t e) : start(s), end(e) {}
    int64_t start;
    int64_t end;
};
using DLSegmentPtr = turbo::refcount_ptr<DLSegment>;

// Which scheduler a task works for.
enum TaskSchedulerType : int32_t {
    kTaskSchedulerNone = 0,
    kTaskSchedulerMain = 1,
    kTaskSchedulerSub = 2,
};

enum StopDLTaskReason : int32_t {
    kStopDLTaskReasonNormal = 0,
    kStopDLTaskReasonBadTask = 1,
};

enum DLTaskPauseReason : int32_t {
    kDLTaskPauseReasonNone = 0,
    kDLTaskPauseReasonControl = 1,
};

// Events the manager posts to its scheduler; 6, 8, 10 and 11 are never posted.
// "Rquest" is the established spelling of event 14; keep it.
enum DLEventType : int32_t {
    DLEventStreamInfoParsed = 0,
    DLEventSeek = 1,
    DLEventUnexpectedSeek = 2,
    DLEventTaskError = 3,
    DLEventTaskNormalHeader = 4,
    DLEventTaskFinish = 5,
    DLEventSchedulerSwitched = 7,
    DLEventMaxTaskCountChanged = 9,
    DLEventHlsOpenTs = 12,
    DLEventTsErased = 13,
    DLEventNotSupportRangeRquest = 14,
    DLEventTriggerSchedule = 15,
    DLEventHlsPlaylistParsed = 16,
    DLEventHlsOpen = 17,
    DLEventSwitchSourceSucceeded = 18,
    DLEventPreviewSchedulerEnabled = 19,
    DLEventPreciseFlowControl = 20,
};

// Kind of sub-scheduler strategy in status reports; 0 is the preview batches.
enum SubDownloadStrategyType : int32_t {
    kSubDownloadStrategyPreview = 0,
    kSubDownloadStrategySpecificData = 1,
};

enum SubSchedulerStatus : int32_t {
    kSubSchedulerStatusNone = 0,
    kSubSchedulerStatusParamsRead = 1,
    kSubSchedulerStatusBatchBegin = 2,
    kSubSchedulerStatusCompleted = 3,
};

}  // namespace velora
