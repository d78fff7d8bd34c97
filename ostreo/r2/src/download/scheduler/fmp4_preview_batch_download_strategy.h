#pragma once

// Preview batches of a fragmented MP4 file: only a fragment's start is known,
// so a first guess of bytes is fetched, its fragment header read, and the rest
// up to the end of the first key frame fetched when needed. Runs on the
// download manager's task loop only.

#include <cstdint>
#include <functional>
#include <vector>

#include "ostreo/r2/src/download/scheduler/normal_preview_batch_download_strategy.h"

namespace velora {

// Reads a fragment header that starts at file position `start` and answers the
// file position where its first key frame ends; at or below start on failure.
using DLMoofKeyFrameEndParser = std::function<int64_t(const std::vector<uint8_t>& data, int64_t start)>;

class FMp4PreviewBatchDownloadStrategy : public NormalPreviewBatchDownloadStrategy {
public:
    static constexpr int64_t kFirstGuessBytes = 12288;
    static constexpr int64_t kMaxGuessBytes = 1048576;

    FMp4PreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                     std::weak_ptr<NormalDLSchedulerHandler> handler, DLMoofKeyFrameEndParser parser);
    std::shared_ptr<DLSegment> findNeedDownloadSegment(NormalDLSchedulerHandler& handler,
                                                       const DLPreviewInfoPtr& info) override;

private:
    void checkPreviewInfo(DLInfoProvider& provider, const DLPreviewInfoPtr& info);

    DLMoofKeyFrameEndParser _parser;
    int64_t _largestKeyFrameSize = -1;
};

}  // namespace velora
