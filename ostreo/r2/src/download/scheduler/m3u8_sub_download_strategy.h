#pragma once

// What a strategy of the playlist sub-scheduler does: decide whether it may
// fetch now, how many tasks it may add, which segment comes next. Holds the
// manager and the playlist scheduler weakly; runs on the download manager's
// task loop only.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler_handler.h"

namespace velora {

class SubDownloadStrategy {
public:
    // Answers of getTsDownloadStatus.
    static constexpr int32_t kTsNotStarted = 0;
    static constexpr int32_t kTsDownloading = 1;
    static constexpr int32_t kTsDownloaded = 2;
    static constexpr int32_t kTsFailed = 3;

    SubDownloadStrategy(std::weak_ptr<DLInfoProvider> provider, std::weak_ptr<M3U8DLSchedulerHandler> handler)
        : _provider(std::move(provider)), _handler(std::move(handler)) {}
    virtual ~SubDownloadStrategy() = default;

    virtual bool isAllowDownload() = 0;
    virtual int32_t getAvailableTaskCount() = 0;
    // Next segment to fetch; -1 for none now.
    virtual int32_t findNextNeedDownloadTs() = 0;
    virtual void notifyRunning() = 0;
    virtual bool isCompleted() = 0;

    // One of kTs*; kTsNotStarted when the handler is gone.
    int32_t getTsDownloadStatus(int32_t tsNo);

protected:
    // Allowed once the main scheduler is needFillMs ahead, never in memory mode.
    bool isAllowedWhenFilled(int32_t needFillMs);
    // Tasks of the sub-scheduler that may still start, out of taskCount.
    int32_t availableOf(int32_t taskCount);

    std::weak_ptr<DLInfoProvider> _provider;
    std::weak_ptr<M3U8DLSchedulerHandler> _handler;
};

}  // namespace velora
