/*
 * Each pass refreshes both strategies from the provider's current switches, takes the first
 * unfinished one with specific data ahead of preview, and turns its picks into handler calls. The
 * chosen strategy decides whether downloading is allowed, how many tasks fit and which segment is
 * next, while _paused carries the pause state from pass to pass.
 */
#include "ostreo/r2/src/download/scheduler/m3u8_sub_dl_scheduler.h"

#include "ostreo/r2/src/download/scheduler/preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/specific_data_download_strategy.h"
#include "ostreo/turbo/log.h"

namespace velora {

M3U8SubDLScheduler::M3U8SubDLScheduler(std::weak_ptr<DLInfoProvider> provider,
                                       std::weak_ptr<M3U8DLSchedulerHandler> handler)
    : _provider(std::move(provider)), _handler(std::move(handler)) {}

M3U8SubDLScheduler::~M3U8SubDLScheduler() {
    VLOGD("~M3U8SubDLScheduler");
    _previewStrategy.reset();
    _specificStrategy.reset();
}

void M3U8SubDLScheduler::initDownloadStrategyIfNeeded() {
    auto provider = _provider.lock();
    if (!provider) return;
    // A dropped strategy that comes back starts from the beginning.
    if (provider->isPreviewSchedulerEnabled() && provider->isT3Happened()) {
        if (!_previewStrategy) _previewStrategy = std::make_shared<PreviewBatchDownloadStrategy>(_provider, _handler);
    } else {
        _previewStrategy.reset();
    }
    if (provider->isSpecificDataSchedulerEnabled()) {
        if (!_specificStrategy) {
            _specificStrategy = std::make_shared<SpecificDataDownloadStrategy>(_provider, _handler);
        }
    } else {
        _specificStrategy.reset();
    }
}

void M3U8SubDLScheduler::adjustSegmentsIfNeeded(DLEventType) {
    auto handler = _handler.lock();
    if (!handler) return;
    initDownloadStrategyIfNeeded();
    SubDownloadStrategy* strategy = nullptr;
    // The choice is made once a pass, so when the specific data completes in the loop below, the
    // preview starts only on the next pass.
    if (_specificStrategy && !_specificStrategy->isCompleted()) {
        strategy = _specificStrategy.get();
    } else if (_previewStrategy && !_previewStrategy->isCompleted()) {
        strategy = _previewStrategy.get();
    } else {
        return;
    }
    if (!strategy->isAllowDownload()) {
        VLOGD("notallow");
        // The pause goes out on each disallowed pass, but the resume only once, when this flag
        // flips back.
        _paused = true;
        handler->handlePauseTasks(kTaskSchedulerSub, kDLTaskPauseReasonNone);
        return;
    }
    strategy->notifyRunning();
    if (_paused) {
        _paused = false;
        handler->handleResumeTasks(kTaskSchedulerSub);
    }
    int32_t places = strategy->getAvailableTaskCount();
    bool foundDownloaded = false;
    for (int32_t i = 0; i < places; ++i) {
        int32_t ts = strategy->findNextNeedDownloadTs();
        if (ts < 0) break;
        // False means the segment is already downloaded. The flag gathers such picks, so three of
        // them still cause one trigger after the loop.
        if (!handler->handleCreateTask(ts, kTaskSchedulerSub)) foundDownloaded = true;
    }
    if (foundDownloaded) handler->handleTriggerSchedule();
}

}  // namespace velora
