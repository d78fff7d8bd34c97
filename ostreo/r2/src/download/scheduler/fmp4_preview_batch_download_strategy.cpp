/*
 * Finds out how much of a fragmented MP4 preview to fetch by guessing a size, reading the fragment
 * header from the cached guess and then fetching what the key frame still lacks. Each request for
 * a segment first advances the preview's status from the cache state. Status 0 asks for the
 * guessed range and 1 for the remainder, while 2, 3 and 4 are final here. Key frame sizes already
 * seen steer later guesses.
 */
#include "ostreo/r2/src/download/scheduler/fmp4_preview_batch_download_strategy.h"

#include <algorithm>

#include "ostreo/turbo/log.h"

namespace velora {

FMp4PreviewBatchDownloadStrategy::FMp4PreviewBatchDownloadStrategy(std::weak_ptr<DLInfoProvider> provider,
                                                                   std::weak_ptr<NormalDLSchedulerHandler> handler,
                                                                   DLMoofKeyFrameEndParser parser)
    : NormalPreviewBatchDownloadStrategy(std::move(provider), std::move(handler)), _parser(std::move(parser)) {}

void FMp4PreviewBatchDownloadStrategy::checkPreviewInfo(DLInfoProvider& provider, const DLPreviewInfoPtr& info) {
    if (info->status == 2 || info->status == 3 || info->status == 4) return;
    if (info->predictEndPosition < 0) {
        info->status = 0;
        // The first guess is 12288 bytes; later ones use the largest key frame seen, capped at 1
        // MiB. Ends are inclusive, hence the minus one below: a start of 1000 gives a predicted
        // end of 13287.
        int64_t guess = _largestKeyFrameSize > 0 ? std::min(_largestKeyFrameSize, kMaxGuessBytes) : kFirstGuessBytes;
        info->predictEndPosition = info->startPosition - 1 + guess;
    }
    bool complete = false;
    if (info->endPosition <= 0 && info->predictEndPosition > 0) {
        int32_t cached = provider.getFileSegmentStatus(info->startPosition, info->predictEndPosition);
        if (cached != 1 && cached != 2) {
            info->status = 0;
            return;
        }
        info->status = 1;
        std::vector<uint8_t> data = provider.getFmp4PreviewInfoData(info->startPosition, info->predictEndPosition);
        // Both ends count, so 1000 to 13287 must yield 12288 bytes. Shorter data is a final
        // failure, not a retry.
        if (static_cast<int64_t>(data.size()) < info->predictEndPosition - info->startPosition + 1) {
            info->status = 4;
            return;
        }
        // Without a parser the answer is -1, which ends in status 4 just as a failed parse does.
        int64_t keyFrameEnd = _parser ? _parser(data, info->startPosition) : -1;
        if (keyFrameEnd <= info->startPosition) {
            info->status = 4;
            VLOGD("moof parse error");
            return;
        }
        info->endPosition = keyFrameEnd;
        _largestKeyFrameSize = std::max(_largestKeyFrameSize, keyFrameEnd - info->startPosition);
        // A key frame that ends before the guess is already cached in full, so it is settled here
        // without a second look-up.
        if (keyFrameEnd < info->predictEndPosition) {
            complete = true;
            if (cached == 2) {
                info->status = 3;
                report(info);
            } else {
                info->status = 2;
                addToReport(info);
            }
        }
    }
    // Reached when the key frame ends at or past the guess, and again on later calls once the end
    // is known. The whole range is looked up, and status 1 stands until it is all there.
    if (info->endPosition > 0 && !complete) {
        int32_t status = provider.getFileSegmentStatus(info->startPosition, info->endPosition);
        if (status == 1) {
            info->status = 2;
            addToReport(info);
        } else if (status == 2) {
            info->status = 3;
            report(info);
        } else {
            info->status = 1;
        }
    }
}

std::shared_ptr<DLSegment> FMp4PreviewBatchDownloadStrategy::findNeedDownloadSegment(NormalDLSchedulerHandler& handler,
                                                                                     const DLPreviewInfoPtr& info) {
    auto provider = _provider.lock();
    if (!provider) return nullptr;
    checkPreviewInfo(*provider, info);
    if (info->status == 0) return handler.findPreviewTaskSegment(info->startPosition, info->predictEndPosition);
    // Starts one byte after the guess so cached bytes are not asked for twice: a guess ending at
    // 13287 and a key frame ending at 20000 give 13288 to 20000.
    if (info->status == 1 && info->endPosition > info->predictEndPosition) {
        return handler.findPreviewTaskSegment(info->predictEndPosition + 1, info->endPosition);
    }
    return nullptr;
}

}  // namespace velora
