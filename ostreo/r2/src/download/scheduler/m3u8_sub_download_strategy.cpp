#include "ostreo/r2/src/download/scheduler/m3u8_sub_download_strategy.h"

namespace velora {

int32_t SubDownloadStrategy::getTsDownloadStatus(int32_t tsNo) {
    auto handler = _handler.lock();
    if (!handler) return kTsNotStarted;
    if (handler->isTsDownloaded(tsNo)) return kTsDownloaded;
    if (handler->isTsDownloadError(tsNo)) return kTsFailed;
    if (handler->isTsDownloading(tsNo)) return kTsDownloading;
    return kTsNotStarted;
}

bool SubDownloadStrategy::isAllowedWhenFilled(int32_t needFillMs) {
    auto provider = _provider.lock();
    auto handler = _handler.lock();
    if (!provider || !handler || provider->isMemoryMode()) return false;
    return handler->getFilledTimeMs() >= needFillMs;
}

int32_t SubDownloadStrategy::availableOf(int32_t taskCount) {
    auto provider = _provider.lock();
    if (!provider) return 0;
    return taskCount - provider->getRunningTaskCount(kTaskSchedulerSub);
}

}  // namespace velora
