#pragma once

// Fetches a fixed set of playlist segments that the application asked the
// download manager for, in ascending order, once the main scheduler is far
// enough ahead of play. Completes when every wanted segment is downloaded or
// failed. Runs on the download manager's task loop only.

#include <cstdint>
#include <set>

#include "ostreo/r2/src/download/scheduler/m3u8_sub_download_strategy.h"

namespace velora {

class SpecificDataDownloadStrategy : public SubDownloadStrategy {
public:
    SpecificDataDownloadStrategy(std::weak_ptr<DLInfoProvider> provider, std::weak_ptr<M3U8DLSchedulerHandler> handler);

    bool isAllowDownload() override { return isAllowedWhenFilled(mConfigNeedFillTimeMs); }
    int32_t getAvailableTaskCount() override { return availableOf(mConfigTaskCount); }
    int32_t findNextNeedDownloadTs() override;
    void notifyRunning() override {}
    bool isCompleted() override { return mCompleted; }

    int32_t configTaskCount() const { return mConfigTaskCount; }
    int32_t configNeedFillTimeMs() const { return mConfigNeedFillTimeMs; }

private:
    void initParams();

    bool mCompleted = false;
    std::set<int32_t> mSpecificTsNos;
    int32_t mConfigTaskCount = 1;
    int32_t mConfigNeedFillTimeMs = 10000;
};

}  // namespace velora
