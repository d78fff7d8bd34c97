#pragma once

// How a demuxed buffer enters a track's raw queue (the data source's read
// thread calls queue): the SEI hand-off, next-key marking and all-intra
// detection for video, the jump count, then a put that never blocks. The
// smooth-switch trims belong to the track, which owns the data source link.

#include <cstdint>

#include "ostreo/r2/src/media_buffer_queue.h"
#include "ostreo/r2/src/track/raw_queue_policies.h"

namespace velora {

class FFmpegSEIParser;

class RawPacketIntake {
public:
    struct Options {
        bool isVideo = false;
        int timeBaseNum = 1;
        int timeBaseDen = 1;
        int64_t streamStartUs = 0;
        FFmpegSEIParser* seiParser = nullptr;
        bool seiOnKeyPacketsOnly = false;
        int64_t jumpThresholdUs = 0;
    };

    RawPacketIntake(MediaBufferQueue& rawQueue, const Options& options);

    // True when this buffer made the stream all-intra (once).
    bool queue(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noJumpCheck);

    const AllIntraDetector& allIntra() const { return _allIntra; }
    const PacketJumpDetector& jumps() const { return _jumps; }

private:
    MediaBufferQueue& _rawQueue;
    Options _options;
    PacketTimes _times;
    AllIntraDetector _allIntra;
    PacketJumpDetector _jumps;
};

}  // namespace velora
