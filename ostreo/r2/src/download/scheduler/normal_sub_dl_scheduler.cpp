/*
 * Turns each scheduling event into at most one pass of preview fetching: it makes sure a strategy
 * for the movie type exists, lets it choose between stop, hold and fetch, and asks the handler for
 * one task per range it offers. The strategy lives on between passes, so batch progress lasts
 * until a precondition fails.
 */
#include "ostreo/r2/src/download/scheduler/normal_sub_dl_scheduler.h"

#include "ostreo/r2/src/download/scheduler/mp4_preview_batch_download_strategy.h"
#include "ostreo/turbo/log.h"

namespace velora {

NormalSubDLScheduler::NormalSubDLScheduler(std::weak_ptr<DLInfoProvider> provider,
                                           std::weak_ptr<NormalDLSchedulerHandler> handler,
                                           DLMoofKeyFrameEndParser moofParser)
    : _provider(std::move(provider)), _handler(std::move(handler)), _moofParser(std::move(moofParser)) {}

bool NormalSubDLScheduler::initDownloadStrategyIfNeeded() {
    auto provider = _provider.lock();
    if (!provider) return false;
    if (!provider->isPreviewSchedulerEnabled() || provider->getSupportRangeDetectResult() == 0 ||
        !provider->isT3Happened()) {
        // Batch progress goes with the strategy: once the conditions hold again, a new one starts
        // from the first batch.
        _strategy.reset();
        return false;
    }
    if (!_strategy) {
        int32_t movType = provider->getMovType();
        if (movType == 0) {
            _strategy = std::make_shared<Mp4PreviewBatchDownloadStrategy>(_provider, _handler);
        } else if (movType == 1) {
            _strategy = std::make_shared<FMp4PreviewBatchDownloadStrategy>(_provider, _handler, _moofParser);
        }
    }
    return _strategy ? _strategy->initIfNeeded() : false;
}

void NormalSubDLScheduler::adjustSegmentsIfNeeded(DLEventType event) {
    auto handler = _handler.lock();
    if (!handler) return;
    if (!initDownloadStrategyIfNeeded()) {
        VLOGD("not init");
        return;
    }
    // Events go in before the completion check, so a finished strategy can still answer preview
    // being turned on again.
    _strategy->dealWithSpecialEvent(event);
    if (_strategy->isCompleted()) return;
    int32_t allow = _strategy->checkAllowDownloadStatus();
    if (allow == NormalSubDownloadStrategy::kAllowStop) {
        handler->handleStopTasks(kTaskSchedulerSub);
        return;
    }
    if (allow != NormalSubDownloadStrategy::kAllowDownload) return;
    _strategy->notifyDownloadedInfoIfNeeded();
    int32_t places = _strategy->getAvailableTaskCount();
    for (int32_t i = 0; i < places; ++i) {
        auto segment = _strategy->findNextNeedDownloadSegment();
        if (!segment) break;
        // A refused task still uses up its place: with two places and one refusal, at most one
        // task is created in this pass.
        if (!handler->handleCreateTask(segment->start, segment->end, kTaskSchedulerSub)) VLOGD("not create");
    }
}

}  // namespace velora
