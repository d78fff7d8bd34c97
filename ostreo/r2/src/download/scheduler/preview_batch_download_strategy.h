#pragma once

// Preview segments of a playlist fetched in batches: the first batch takes
// the segments at every multiple of a long spacing over the whole playlist,
// each later batch divides the spacing and adds the new sample points, until
// the spacing reaches the minimum. From a configured batch on (while the
// spacing is above the minimum) only a window after the play position is
// fetched. Runs on the download manager's task loop only.

#include <cstdint>
#include <set>

#include "ostreo/r2/src/download/scheduler/m3u8_sub_download_strategy.h"

namespace velora {

class PreviewBatchDownloadStrategy : public SubDownloadStrategy {
public:
    PreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider, std::weak_ptr<M3U8DLSchedulerHandler> handler);

    bool isAllowDownload() override { return isAllowedWhenFilled(mConfigNeedFillTimeMs); }
    int32_t getAvailableTaskCount() override { return availableOf(mConfigTaskCount); }
    int32_t findNextNeedDownloadTs() override;
    void notifyRunning() override;
    bool isCompleted() override { return mCompleted; }

    // Window of the current batch: first and last segment, -1 for none.
    int32_t getCurrentBatchMinTs();
    int32_t getCurrentBatchMaxTs();
    int32_t findNextTsOfCurrentBatch(int32_t first, int32_t last);
    bool isCurrentBatchFinished(int32_t first, int32_t last);
    bool goToNextBatchIfNeeded(int32_t first, int32_t last);

    double currentBatchIntervalMs() const { return mCurrentBatchIntervalMs; }
    int64_t minIntervalMs() const { return mMinIntervalMs; }
    int32_t batchIndex() const { return mBatchIndex; }
    int32_t intervalDivisor() const { return mIntervalDivisor; }
    const std::set<int32_t>& batchTsNos() const { return mBatchTsNos; }
    int32_t configTaskCount() const { return mConfigTaskCount; }
    int32_t configNeedFillTimeMs() const { return mConfigNeedFillTimeMs; }

private:
    void initParams();
    bool isPartialBatch() const;

    bool mCompleted = false;
    double mCurrentBatchIntervalMs = -1.0;
    int64_t mMinIntervalMs = -1;
    int32_t mBatchIndex = 0;
    int32_t mLastTsNo = -1;
    int32_t mLastOpeningTsNo = -1;
    std::set<int32_t> mBatchTsNos;
    int32_t mConfigTaskCount = 1;
    int32_t mConfigNeedFillTimeMs = 30000;
    int32_t mConfigPartialBatchStart = 2;
    int32_t mConfigPartialBatchTimeMs = 60000;
    int32_t mBatchStepCount = -1;
    int32_t mIntervalDivisor = 2;
};

}  // namespace velora
