#pragma once

// One preview sample of a progressive file: the key frame at a time stamp and
// the byte range that holds it. Shared between the preview strategies, the
// demux stream and the preview decoding; a value with no locking of its own.

#include <cstdint>
#include <memory>

namespace velora {

// Status, as the progressive preview strategies write it: 0 missing, 1 first
// part present, 2 downloaded and waiting to be reported, 3 reported, 4 failed.
struct DLPreviewInfo {
    DLPreviewInfo() = default;
    DLPreviewInfo(int64_t sampleIndex, int64_t timeStamp, int64_t start)
        : timeStampMs(timeStamp), startPosition(start), index(sampleIndex) {}
    DLPreviewInfo(int64_t sampleIndex, int64_t timeStamp, int64_t start, int64_t size)
        : timeStampMs(timeStamp), startPosition(start), endPosition(start + size - 1), index(sampleIndex) {}

    int64_t getTimeStampMs() const { return timeStampMs; }
    int64_t getStartPos() const { return startPosition; }
    int64_t getEndPos() const { return endPosition; }
    int64_t getPredictedEndPos() const { return predictEndPosition; }
    void setPredictedEndPos(int64_t end) { predictEndPosition = end; }
    int64_t getIndex() const { return index; }

    int64_t timeStampMs = 0;
    int64_t startPosition = 0;
    int64_t predictEndPosition = -1;
    // Last byte of the sample; -1 when no size was given.
    int64_t endPosition = -1;
    int32_t status = 0;
    bool reported = false;
    // Sequence number among the samples of its stream.
    int64_t index = 0;
};
using DLPreviewInfoPtr = std::shared_ptr<DLPreviewInfo>;

// Orders samples by time stamp; in a set, samples of equal time are one
// element and the first inserted stays.
struct PreviewInfoComparator {
    bool operator()(const DLPreviewInfoPtr& a, const DLPreviewInfoPtr& b) const {
        return a->timeStampMs < b->timeStampMs;
    }
};

}  // namespace velora
