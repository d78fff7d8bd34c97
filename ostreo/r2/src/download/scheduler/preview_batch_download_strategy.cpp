/*
 * Chooses which playlist segments to fetch for preview, one batch of sample points after another.
 * The constructor reads the parameters and samples the first set of segment numbers; each search
 * then works out the window, looks for an unstarted segment in the set and, when the batch is
 * finished, narrows the spacing and samples again. The spacing, batch index and set change
 * together in goToNextBatchIfNeeded, while the last pick lets a search resume where it stopped.
 */
#include "ostreo/r2/src/download/scheduler/preview_batch_download_strategy.h"

#include <algorithm>
#include <cmath>

#include "ostreo/r2/src/download/scheduler/dl_scheduler_params.h"
#include "ostreo/turbo/log.h"

namespace velora {

PreviewBatchDownloadStrategy::PreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                                           std::weak_ptr<M3U8DLSchedulerHandler> handler)
    : SubDownloadStrategy(std::move(provider), std::move(handler)) {
    // Must come before the sampling below, which uses the spacing read here.
    initParams();
    if (auto p = _provider.lock()) {
        p->getTsNoSetWithInterval(static_cast<int64_t>(mCurrentBatchIntervalMs), mBatchTsNos);
    }
}

void PreviewBatchDownloadStrategy::initParams() {
    auto provider = _provider.lock();
    // Without a playlist duration there is nothing to spread samples over.
    if (!provider || provider->getHlsParseDurationMs() < 1) return;
    std::string text = provider->getPreviewSchedulerParams();
    forEachSchedulerParam(text, [this](std::string_view key, int32_t value) {
        if (key == "task_count") {
            mConfigTaskCount = value;
        } else if (key == "filled_time_ms") {
            mConfigNeedFillTimeMs = value;
        } else if (key == "max_interval_ms") {
            mCurrentBatchIntervalMs = value;
        } else if (key == "min_interval_ms") {
            mMinIntervalMs = value;
        } else if (key == "batch_step_count") {
            mBatchStepCount = value;
        } else if (key == "partial_start_batch") {
            mConfigPartialBatchStart = value;
        } else if (key == "partial_time_ms") {
            mConfigPartialBatchTimeMs = value;
        }
    });
    if (mCurrentBatchIntervalMs <= 0) mCurrentBatchIntervalMs = 60000.0;
    if (mMinIntervalMs <= 0) mMinIntervalMs = 5000;
    // Picks the divisor that reaches the minimum within the configured number of steps. For 60000,
    // 5000 and 2 steps the ratio is 12, its square root 3.46 is rounded up to 4, and the spacings
    // become 15000 and 3750. Without a step count the divisor stays 2.
    if (mBatchStepCount > 0) {
        double ratio = mCurrentBatchIntervalMs / static_cast<double>(mMinIntervalMs);
        auto divisor = static_cast<int32_t>(std::ceil(std::pow(ratio, 1.0 / mBatchStepCount)));
        // A divisor of 1 would never shrink a spacing above the minimum: the
        // batch search would loop for ever. Only rounding of absurd settings gets here.
        if (divisor > 1) mIntervalDivisor = divisor;
    }
    if (auto handler = _handler.lock()) {
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusParamsRead,
                                                 static_cast<int64_t>(mCurrentBatchIntervalMs));
    }
    VLOGD(
        "params:%s, mConfigTaskCount:%d,mCurrentBatchIntervalMs:%f, mMinIntervalMs:%lld,mConfigPartialBatchStart:%d,"
        "mConfigPartialBatchTimeMs:%d,mConfigNeedFillTimeMs:%d",
        text.c_str(), mConfigTaskCount, mCurrentBatchIntervalMs, static_cast<long long>(mMinIntervalMs),
        mConfigPartialBatchStart, mConfigPartialBatchTimeMs, mConfigNeedFillTimeMs);
}

void PreviewBatchDownloadStrategy::notifyRunning() {
    if (auto handler = _handler.lock()) {
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusBatchBegin, -1);
    }
}

bool PreviewBatchDownloadStrategy::isPartialBatch() const {
    // The last batch, at or below the minimum spacing, is never partial, so it can pick up samples
    // that earlier windows left out. With the defaults, batches at 15000 and 7500 ms are windowed
    // and the one at 3750 covers the whole playlist.
    return mCurrentBatchIntervalMs > static_cast<double>(mMinIntervalMs) && mBatchIndex >= mConfigPartialBatchStart;
}

int32_t PreviewBatchDownloadStrategy::getCurrentBatchMinTs() {
    if (!isPartialBatch()) return -1;
    auto provider = _provider.lock();
    return provider ? provider->getCurrentOpeningTsNo() : -1;
}

int32_t PreviewBatchDownloadStrategy::getCurrentBatchMaxTs() {
    auto provider = _provider.lock();
    if (!provider) return -1;
    int32_t last = provider->getM3u8TsCount() - 1;
    if (!isPartialBatch()) return last;
    int64_t endMs = std::max<int64_t>(provider->getCurrentPlayTimePositionMs(), 0) + mConfigPartialBatchTimeMs;
    // A window reaching past the end of the playlist keeps the last segment as its bound: from
    // 100000 ms the window ends at 160000, which a playlist of 120000 ms does not have.
    if (endMs < provider->getHlsParseDurationMs()) last = provider->getTsNoByTimeMs(endMs);
    return last;
}

int32_t PreviewBatchDownloadStrategy::findNextNeedDownloadTs() {
    // The window is worked out anew on each turn because a batch change can make it partial or
    // whole. The loop ends since each further turn has divided the spacing by at least 2, until
    // the minimum is reached.
    for (;;) {
        int32_t first = getCurrentBatchMinTs();
        int32_t last = getCurrentBatchMaxTs();
        int32_t ts = findNextTsOfCurrentBatch(first, last);
        if (ts >= 0) return ts;
        if (!goToNextBatchIfNeeded(first, last)) return -1;
    }
}

int32_t PreviewBatchDownloadStrategy::findNextTsOfCurrentBatch(int32_t first, int32_t last) {
    auto provider = _provider.lock();
    if (!provider) return -1;
    int32_t opening = provider->getCurrentOpeningTsNo();
    int32_t start = 0;
    // Resumes at the last pick while the opening segment has only moved forward and not beyond
    // that pick. After picking 30 with opening 10, an opening of 12 resumes at 30, while 9 or 31
    // counts as a jump and gets a new start.
    if (mLastTsNo >= 0 && mLastOpeningTsNo <= opening && opening <= mLastTsNo) {
        start = mLastTsNo;
    } else {
        // The first sample time at or after the start of the opening segment.
        // The batch set was sampled at whole-ms multiples of the spacing: a
        // start off that grid can miss the set and stall the batch.
        auto interval = static_cast<double>(static_cast<int64_t>(mCurrentBatchIntervalMs));
        // Rounds up to the grid: an opening segment starting at 130000 ms with a spacing of 60000
        // gives 2.17, then 3, so the search starts at the segment holding 180000 ms.
        auto sampleMs = static_cast<int64_t>(
            std::ceil(static_cast<double>(provider->getM3u8TsStartMs(opening)) / interval) * interval);
        start = provider->getTsNoByTimeMs(sampleMs);
    }
    auto from = mBatchTsNos.find(start);
    if (from == mBatchTsNos.end()) {
        VLOGW("found error:%d", start);
        return -1;
    }
    int32_t pick = -1;
    // Samples ahead of playback come first; the set is ordered, so the scan can stop at the first
    // one past the window.
    for (auto it = from; it != mBatchTsNos.end() && *it <= last; ++it) {
        if (*it < first) continue;
        if (getTsDownloadStatus(*it) == kTsNotStarted) {
            pick = *it;
            break;
        }
    }
    if (pick < 0) {
        // Behind the start, walking back; the smallest sample is left alone.
        for (auto it = from; it != mBatchTsNos.begin(); --it) {
            // The start may lie beyond the window, in which case the forward scan found nothing
            // and this walk first steps back into it.
            if (*it > last) continue;
            if (*it < first) break;
            if (getTsDownloadStatus(*it) == kTsNotStarted) {
                pick = *it;
                break;
            }
        }
    }
    if (pick < 0) return -1;
    mLastTsNo = pick;
    mLastOpeningTsNo = opening;
    return pick;
}

bool PreviewBatchDownloadStrategy::isCurrentBatchFinished(int32_t first, int32_t last) {
    // Only samples inside the window count, and an empty set or window is finished at once.
    for (int32_t ts : mBatchTsNos) {
        if (ts < first) continue;
        if (ts > last) return true;
        int32_t status = getTsDownloadStatus(ts);
        // Failed segments are not tried again, so they finish a batch too.
        if (status == kTsNotStarted || status == kTsDownloading) {
            VLOGD("it:%d", ts);
            return false;
        }
    }
    return true;
}

bool PreviewBatchDownloadStrategy::goToNextBatchIfNeeded(int32_t first, int32_t last) {
    if (!isCurrentBatchFinished(first, last)) return false;
    // Checked before any state changes, so without a handler the batch stays as it is and no
    // status is lost.
    auto handler = _handler.lock();
    if (!handler) return false;
    // Compares the spacing of the batch just finished, so the final one may fall below the
    // minimum: 7500 still leads to 3750, and only after that batch is the strategy complete.
    if (mCurrentBatchIntervalMs > static_cast<double>(mMinIntervalMs)) {
        mCurrentBatchIntervalMs /= mIntervalDivisor;
        ++mBatchIndex;
        if (auto provider = _provider.lock()) {
            provider->getTsNoSetWithInterval(static_cast<int64_t>(mCurrentBatchIntervalMs), mBatchTsNos);
        }
        // A pick kept from the old batch would start the next search too far ahead, leaving new
        // samples nearer to playback until the walk back.
        mLastTsNo = -1;
        mLastOpeningTsNo = -1;
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusBatchBegin,
                                                 static_cast<int64_t>(mCurrentBatchIntervalMs));
        return true;
    }
    mCompleted = true;
    handler->handleSubSchedulerStatusChanged(kSubDownloadStrategyPreview, kSubSchedulerStatusCompleted, -1);
    // The same answer as for an unfinished batch; only mCompleted tells the caller that no more
    // work will follow.
    return false;
}

}  // namespace velora
