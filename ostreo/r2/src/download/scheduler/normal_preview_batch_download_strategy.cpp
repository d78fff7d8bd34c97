/*
 * Picks which preview samples to fetch next, in passes that start widely spaced over the timeline
 * and grow denser. Each search serves samples from the current batch, and once that batch has
 * settled it divides the interval and rebuilds the batch from the full sample set, until a batch
 * at or below the minimum interval finishes. Finished files are confirmed separately, and that
 * step moves sample statuses on, which in turn lets a batch finish. Callers should get true from
 * initIfNeeded before searching, because an empty batch counts as finished and the search would
 * run straight through to completion.
 */
#include "ostreo/r2/src/download/scheduler/normal_preview_batch_download_strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "ostreo/r2/src/download/scheduler/dl_scheduler_params.h"
#include "ostreo/turbo/log.h"

namespace velora {

PreviewBatchParams PreviewBatchParams::parse(const std::string& text) {
    PreviewBatchParams p;
    forEachSchedulerParam(text, [&p](std::string_view key, int32_t number) {
        if (key == "task_count")
            p.taskCount = number;
        else if (key == "filled_time_ms")
            p.filledTimeMs = number;
        else if (key == "min_filled_time_ms")
            p.minFilledTimeMs = number;
        else if (key == "max_interval_ms")
            p.maxIntervalMs = number;
        else if (key == "min_interval_ms")
            p.minIntervalMs = number;
        else if (key == "partial_start_batch")
            p.partialStartBatch = number;
        else if (key == "partial_time_ms")
            p.partialTimeMs = number;
        else if (key == "batch_step_count")
            p.batchStepCount = number;
    });
    // Both intervals must end up positive, since the constructor divides one by the other and uses
    // the maximum as its first spacing.
    if (p.maxIntervalMs <= 0) p.maxIntervalMs = 60000;
    if (p.minIntervalMs < 1) p.minIntervalMs = 5000;
    return p;
}

// The parameters are moved from in the initializer list, so the body locks the members instead. An
// expired provider leaves the text empty, and parsing still yields usable intervals.
NormalPreviewBatchDownloadStrategy::NormalPreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                                                       std::weak_ptr<NormalDLSchedulerHandler> handler)
    : _provider(std::move(provider)), _handler(std::move(handler)) {
    std::string text;
    if (auto provider = _provider.lock()) text = provider->getPreviewSchedulerParams();
    _params = PreviewBatchParams::parse(text);
    _currentBatchIntervalMs = static_cast<double>(_params.maxIntervalMs);
    _minIntervalMs = _params.minIntervalMs;
    if (_params.batchStepCount > 0) {
        double ratio = static_cast<double>(_params.maxIntervalMs) / static_cast<double>(_params.minIntervalMs);
        // Takes the n-th root of the ratio, rounded up, so about batchStepCount divisions reach
        // the minimum. With 60000, 5000 and 2 steps, the ratio 12 has root 3.46, giving divisor 4
        // and intervals 60000, 15000, 3750.
        double divisor = std::ceil(std::pow(ratio, 1.0 / _params.batchStepCount));
        // Below 2 an interval above the minimum would never shrink.
        if (divisor > 0) _batchDivisor = static_cast<int32_t>(std::clamp(divisor, 2.0, 1.0e6));
    }
    if (auto handler = _handler.lock()) {
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusParamsRead,
                                                 static_cast<int64_t>(_currentBatchIntervalMs));
    }
    VLOGD(
        "params:%s, mConfigTaskCount:%d,mCurrentBatchIntervalMs:%f mMinIntervalMs:%lld,mConfigPartialBatchStart:%d,"
        "mConfigPartialBatchTimeMs:%d,mConfigNeedFillTimeMs:%d, batchDevisor:%d",
        text.c_str(), _params.taskCount, _currentBatchIntervalMs, static_cast<long long>(_minIntervalMs),
        _params.partialStartBatch, static_cast<int>(_params.partialTimeMs), static_cast<int>(_params.filledTimeMs),
        _batchDivisor);
}

// Samples are loaded only while the set is empty, so a provider with nothing yet is asked again on
// the next call, and later calls cost nothing.
bool NormalPreviewBatchDownloadStrategy::initIfNeeded() {
    if (_previewInfos.empty()) initCurrentBatch();
    return !_previewInfos.empty();
}

void NormalPreviewBatchDownloadStrategy::initCurrentBatch() {
    if (_previewInfos.empty()) {
        if (auto provider = _provider.lock()) {
            for (const auto& info : provider->getPreviewInfos()) {
                if (info) _previewInfos.insert(info);
            }
        }
    }
    _currentBatch.clear();
    // Thins the samples onto a grid that moves one interval per pick and isn't re-based on the
    // picked time. At interval 10000, samples 0, 4000, 12000 and 25000 give 0, 12000 and 25000:
    // the threshold goes 10000, 20000, 30000. The negative start makes the first sample always
    // qualify.
    double next = -1;
    for (const auto& info : _previewInfos) {
        if (next < 0 || static_cast<double>(info->timeStampMs) > next) {
            _currentBatch.insert(info);
            next = std::max(next, 0.0) + _currentBatchIntervalMs;
        }
    }
    VLOGD("mPreviewInfos:%lu, mCurrentBatchPreviewInfos:%lu", static_cast<unsigned long>(_previewInfos.size()),
          static_cast<unsigned long>(_currentBatch.size()));
}

int32_t NormalPreviewBatchDownloadStrategy::checkAllowDownloadStatus() {
    auto provider = _provider.lock();
    auto handler = _handler.lock();
    if (!provider || !handler || provider->isMemoryMode()) return kAllowStop;
    int64_t filled = handler->getFilledTimeMs();
    if (filled >= _params.filledTimeMs) return kAllowDownload;
    // Between the two thresholds the answer is hold, which keeps a buffer level hovering near one
    // limit from flipping directly between download and stop.
    if (filled >= _params.minFilledTimeMs) return kAllowHold;
    return kAllowStop;
}

int32_t NormalPreviewBatchDownloadStrategy::getAvailableTaskCount() {
    auto provider = _provider.lock();
    // The result isn't clamped: zero or less means there is no free slot.
    if (!provider) return 0;
    return _params.taskCount - provider->getRunningTaskCount(kTaskSchedulerSub);
}

// Yields -1 for both bounds when the whole timeline is open. The batch at or below the minimum
// interval is never windowed, so the last pass covers everything. Otherwise, playing at 30000 with
// a partial time of 60000 gives 30000 to 90000.
void NormalPreviewBatchDownloadStrategy::currentWindow(int64_t& from, int64_t& to) {
    from = -1;
    to = -1;
    bool partial =
        _currentBatchIntervalMs > static_cast<double>(_minIntervalMs) && _batchIndex >= _params.partialStartBatch;
    if (!partial) return;
    auto provider = _provider.lock();
    int64_t play = provider ? provider->getCurrentPlayTimePositionMs() : -1;
    from = play;
    to = dlSaturatingAdd(std::max<int64_t>(play, 0), _params.partialTimeMs);
}

std::shared_ptr<DLSegment> NormalPreviewBatchDownloadStrategy::findNextNeedDownloadSegment() {
    auto handler = _handler.lock();
    if (!handler) return nullptr;
    // Each round recomputes the window, because advancing changes both the interval and the batch
    // index it depends on. A null result means either that samples are still pending or that all
    // batches are done.
    while (!_completed) {
        int64_t from = 0;
        int64_t to = 0;
        currentWindow(from, to);
        if (auto segment = searchCurrentBatch(*handler, from, to)) return segment;
        if (!goToNextBatchIfNeeded(from, to)) return nullptr;
    }
    return nullptr;
}

std::shared_ptr<DLSegment> NormalPreviewBatchDownloadStrategy::searchCurrentBatch(NormalDLSchedulerHandler& handler,
                                                                                  int64_t from, int64_t to) {
    auto provider = _provider.lock();
    int64_t play = provider ? provider->getCurrentPlayTimePositionMs() : -1;
    // Samples ahead of the play position come first, nearest first, then those behind it, walking
    // backwards. Playing at 30000 with samples 10000, 20000, 40000 and 50000, the order is 40000,
    // 50000, 20000, 10000. Both early breaks depend on the batch being sorted by time.
    for (const auto& info : _currentBatch) {
        int64_t t = info->timeStampMs;
        if (t < play || t < from) continue;
        if (to > 0 && t > to) break;
        if (auto segment = findNeedDownloadSegment(handler, info)) return segment;
    }
    for (auto it = _currentBatch.rbegin(); it != _currentBatch.rend(); ++it) {
        int64_t t = (*it)->timeStampMs;
        if (t > play || (to > 0 && t > to)) continue;
        if (from > 0 && t < from) break;
        if (auto segment = findNeedDownloadSegment(handler, *it)) return segment;
    }
    return nullptr;
}

// Only samples inside the window count, so pending ones outside it don't hold back the next batch.
bool NormalPreviewBatchDownloadStrategy::isCurrentBatchFinished(int64_t from, int64_t to) {
    for (const auto& info : _currentBatch) {
        // A bound below 1 is no bound, as in the search.
        if (from >= 1 && info->timeStampMs < from) continue;
        if (to >= 1 && info->timeStampMs > to) break;
        // A failed sample is never fetched again, so it cannot hold the batch.
        if (info->status != 2 && info->status != 3 && info->status != 4) return false;
    }
    VLOGD("CurrentBatchFinished:%f", _currentBatchIntervalMs);
    return true;
}

bool NormalPreviewBatchDownloadStrategy::goToNextBatchIfNeeded(int64_t from, int64_t to) {
    if (!isCurrentBatchFinished(from, to)) return false;
    VLOGD("goToNextBatchIfNeeded");
    auto handler = _handler.lock();
    // Tested before dividing, so the last interval may fall below the minimum: 15000 against 5000
    // still divides by 4, and the 3750 batch is the final one.
    if (_currentBatchIntervalMs <= static_cast<double>(_minIntervalMs)) {
        _completed = true;
        if (handler)
            handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusCompleted, -1);
        return false;
    }
    _currentBatchIntervalMs /= _batchDivisor;
    ++_batchIndex;
    initCurrentBatch();
    if (handler) {
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusBatchBegin,
                                                 static_cast<int64_t>(_currentBatchIntervalMs));
    }
    return true;
}

void NormalPreviewBatchDownloadStrategy::report(const DLPreviewInfoPtr& info) {
    if (info->reported) return;
    // Set before the handler runs, so a nested or repeated call for the same sample returns early.
    info->reported = true;
    if (auto handler = _handler.lock()) handler->handlePreviewDataDownloadCompleted(info);
}

void NormalPreviewBatchDownloadStrategy::notifyDownloadedInfoIfNeeded() {
    auto provider = _provider.lock();
    if (!provider) return;
    for (auto it = _toReport.begin(); it != _toReport.end();) {
        const DLPreviewInfoPtr& info = *it;
        int32_t status = provider->getFileSegmentStatus(info->startPosition, info->endPosition);
        // Still in progress, so the entry stays queued for the next call.
        if (status == 1) {
            ++it;
            continue;
        }
        if (status == 2) {
            info->status = 3;
            report(info);
        } else {
            VLOGD("file status error");
            // Back to 0, a status that isCurrentBatchFinished treats as unfinished, so the sample
            // holds its batch open again.
            info->status = 0;
        }
        // Must come after the last use of info, which refers to the element being erased.
        it = _toReport.erase(it);
    }
}

void NormalPreviewBatchDownloadStrategy::dealWithSpecialEvent(DLEventType type) {
    if (type == DLEventPreviewSchedulerEnabled) reNotifyPreviewDatas();
}

void NormalPreviewBatchDownloadStrategy::reNotifyPreviewDatas() {
    auto handler = _handler.lock();
    if (!handler) return;
    for (const auto& info : _previewInfos) {
        // Calls the handler directly because report would return early for samples already
        // flagged.
        if (info->reported) handler->handlePreviewDataDownloadCompleted(info);
    }
}

}  // namespace velora
