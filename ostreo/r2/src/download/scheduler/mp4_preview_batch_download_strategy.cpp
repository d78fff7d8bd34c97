#include "ostreo/r2/src/download/scheduler/mp4_preview_batch_download_strategy.h"

namespace velora {

void Mp4PreviewBatchDownloadStrategy::checkPreviewInfo(DLInfoProvider& provider, const DLPreviewInfoPtr& info) {
    if (info->status == 2 || info->status == 3) return;
    int32_t status = provider.getFileSegmentStatus(info->startPosition, info->endPosition);
    if (status == 1) {
        info->status = 2;
        addToReport(info);
    } else if (status == 2) {
        info->status = 3;
        report(info);
    } else {
        info->status = 0;
    }
}

std::shared_ptr<DLSegment> Mp4PreviewBatchDownloadStrategy::findNeedDownloadSegment(NormalDLSchedulerHandler& handler,
                                                                                    const DLPreviewInfoPtr& info) {
    auto provider = _provider.lock();
    if (!provider) return nullptr;
    checkPreviewInfo(*provider, info);
    if (info->status != 0) return nullptr;
    return handler.findPreviewTaskSegment(info->startPosition, info->endPosition);
}

}  // namespace velora
