/*
 * Picks the next wanted segment from a set read once at construction, together with a task count
 * and a fill time that may override the defaults. Each search asks the base class for the
 * segments' current status, so progress is not stored here; the search that finds nothing left to
 * start or wait for reports completion.
 */
#include "ostreo/r2/src/download/scheduler/specific_data_download_strategy.h"

#include "ostreo/r2/src/download/scheduler/dl_scheduler_params.h"

namespace velora {

SpecificDataDownloadStrategy::SpecificDataDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                                           std::weak_ptr<M3U8DLSchedulerHandler> handler)
    : SubDownloadStrategy(std::move(provider), std::move(handler)) {
    initParams();
}

void SpecificDataDownloadStrategy::initParams() {
    auto provider = _provider.lock();
    if (!provider) return;
    // Read before the parameter text is checked, so an empty text still leaves the wanted set
    // loaded and the default limits in force.
    mSpecificTsNos = provider->getM3u8SubSchedulerSpecificTsNos();
    std::string text = provider->getSpecificDataDownloadSchedulerParams();
    if (text.empty()) return;
    forEachSchedulerParam(text, [this](std::string_view key, int32_t value) {
        if (key == "task_count") {
            mConfigTaskCount = value;
        } else if (key == "filled_time_ms") {
            mConfigNeedFillTimeMs = value;
        }
    });
}

int32_t SpecificDataDownloadStrategy::findNextNeedDownloadTs() {
    if (mSpecificTsNos.empty()) return -1;
    bool downloading = false;
    // With 3 downloaded, 7 downloading and 9 not started, this returns 9. Once 9 is downloading
    // too, it returns -1 without completing.
    for (int32_t ts : mSpecificTsNos) {
        int32_t status = getTsDownloadStatus(ts);
        if (status == kTsNotStarted) return ts;
        if (status == kTsDownloading) downloading = true;
    }
    if (downloading) return -1;
    if (auto handler = _handler.lock()) {
        handler->handleSubSchedulerStatusChanged(kSubDownloadStrategySpecificData, kSubSchedulerStatusCompleted, -1);
    }
    mCompleted = true;
    return -1;
}

}  // namespace velora
