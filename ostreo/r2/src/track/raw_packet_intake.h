#pragma once

// How a demuxed buffer enters a track's raw queue (the data source's read
// thread calls queue): the SEI hand-off, next-key marking and all-intra
// detection for video, the jump count, then a put that never blocks. The
// smooth-switch trims belong to the track, which owns the data source link.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ostreo/r2/src/buffer/media_buffer_queue.h"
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
    // The data source sets the stream start once it knows every input's;
    // SEI times are taken relative to it from then on.
    void setStreamStartUs(int64_t us) { _streamStartUs = us; }
    // Before packets flow (the data source sets it right after making the track).
    void setJumpThresholdUs(int64_t us) { _jumps.setThresholdUs(us); }

    const AllIntraDetector& allIntra() const { return _allIntra; }
    const PacketJumpDetector& jumps() const { return _jumps; }

private:
    // The read thread and the buffering-start message both queue packets.
    std::mutex _queueMutex;
    MediaBufferQueue& _rawQueue;
    Options _options;
    std::atomic<int64_t> _streamStartUs;
    PacketTimes _times;
    AllIntraDetector _allIntra;
    PacketJumpDetector _jumps;
};

}  // namespace velora
