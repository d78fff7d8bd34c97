#pragma once

// Low-priority scheduler beside the playlist scheduler: with the capacity play
// order leaves over it fetches preview batches over the whole timeline and the
// specific segments the application asked for, always through its handler and
// as tasks of scheduler type 2. Specific data goes first. Holds the manager
// and the playlist scheduler weakly; called on the download manager's task
// loop only.

#include <memory>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler_handler.h"

namespace velora {

class PreviewBatchDownloadStrategy;
class SpecificDataDownloadStrategy;

class M3U8SubDLScheduler {
public:
    M3U8SubDLScheduler(std::weak_ptr<DLInfoProvider> provider, std::weak_ptr<M3U8DLSchedulerHandler> handler);
    ~M3U8SubDLScheduler();

    // One scheduling pass; the event is not looked at.
    void adjustSegmentsIfNeeded(DLEventType event);
    bool isSubSchedulerTaskPaused() const { return _paused; }

    PreviewBatchDownloadStrategy* previewStrategy() const { return _previewStrategy.get(); }
    SpecificDataDownloadStrategy* specificStrategy() const { return _specificStrategy.get(); }

private:
    void initDownloadStrategyIfNeeded();

    std::weak_ptr<DLInfoProvider> _provider;
    std::weak_ptr<M3U8DLSchedulerHandler> _handler;
    std::shared_ptr<PreviewBatchDownloadStrategy> _previewStrategy;
    std::shared_ptr<SpecificDataDownloadStrategy> _specificStrategy;
    bool _paused = false;
};

}  // namespace velora
