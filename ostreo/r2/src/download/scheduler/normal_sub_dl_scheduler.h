#pragma once

// Low-priority scheduler beside the progressive one: fetches preview samples
// with its own tasks (scheduler type 2) while the main download is comfortably
// ahead of playback. Holds the manager and its main scheduler weakly; called
// on the download manager's task loop only.

#include <memory>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/fmp4_preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler_handler.h"
#include "ostreo/r2/src/download/scheduler/normal_sub_download_strategy.h"

namespace velora {

class NormalSubDLScheduler {
public:
    NormalSubDLScheduler(std::weak_ptr<DLInfoProvider> provider, std::weak_ptr<NormalDLSchedulerHandler> handler,
                         DLMoofKeyFrameEndParser moofParser = {});

    void adjustSegmentsIfNeeded(DLEventType event);
    bool initDownloadStrategyIfNeeded();
    bool isSubSchedulerTaskPaused() const { return false; }
    NormalSubDownloadStrategy* strategy() const { return _strategy.get(); }

private:
    std::weak_ptr<DLInfoProvider> _provider;
    std::weak_ptr<NormalDLSchedulerHandler> _handler;
    DLMoofKeyFrameEndParser _moofParser;
    std::shared_ptr<NormalSubDownloadStrategy> _strategy;
};

}  // namespace velora
