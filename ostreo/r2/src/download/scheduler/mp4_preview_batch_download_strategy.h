#pragma once

// Preview batches of a plain MP4 file, whose sample table gives each preview
// sample's first and last byte. Runs on the download manager's task loop only.

#include "ostreo/r2/src/download/scheduler/normal_preview_batch_download_strategy.h"

namespace velora {

class Mp4PreviewBatchDownloadStrategy : public NormalPreviewBatchDownloadStrategy {
public:
    using NormalPreviewBatchDownloadStrategy::NormalPreviewBatchDownloadStrategy;
    std::shared_ptr<DLSegment> findNeedDownloadSegment(NormalDLSchedulerHandler& handler,
                                                       const DLPreviewInfoPtr& info) override;

private:
    void checkPreviewInfo(DLInfoProvider& provider, const DLPreviewInfoPtr& info);
};

}  // namespace velora
