#pragma once

// What a strategy of the progressive sub-scheduler does: decide whether it may
// fetch now, how many tasks it may add, which range comes next, and report
// finished data. Implementations run on the download manager's task loop only.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/download/dl_types.h"

namespace velora {

class NormalSubDownloadStrategy {
public:
    // Answers of checkAllowDownloadStatus.
    static constexpr int32_t kAllowStop = 0;
    static constexpr int32_t kAllowDownload = 1;
    static constexpr int32_t kAllowHold = 2;

    virtual ~NormalSubDownloadStrategy() = default;
    virtual bool initIfNeeded() = 0;
    virtual int32_t checkAllowDownloadStatus() = 0;
    virtual int32_t getAvailableTaskCount() = 0;
    virtual std::shared_ptr<DLSegment> findNextNeedDownloadSegment() = 0;
    virtual bool isCompleted() = 0;
    virtual void notifyDownloadedInfoIfNeeded() = 0;
    virtual void dealWithSpecialEvent(DLEventType type) = 0;
};

}  // namespace velora
