#pragma once

// The player core as the playback pipeline sees it: the entries that consumers
// and synchronisers call on the player that owns their pipeline. The player
// core implements them; they are called from render threads, so
// implementations must be thread-safe (they only post to the core's queue or
// read its clock).

#include <cstdint>

#include "ostreo/r2/src/addons/black_margin_detector.h"

namespace velora {

class MediaPlayer {
public:
    virtual ~MediaPlayer() = default;

    // First frame drawn, first frame drawn ahead of its time, and first frame
    // after a surface change; monotonic time in us where given.
    virtual void notifyFirstRender(int64_t timeUs) = 0;
    virtual void notifyFirstPreRender(int64_t timeUs) = 0;
    virtual void firstRenderAfterSurfaceChanged() = 0;
    // The master clock that frame times are compared with (us of media time).
    virtual int64_t getMasterTimeUs() = 0;
    // A presented frame was this far off the master clock (ms, positive late).
    virtual void videoLatency(int32_t latencyMs) { (void)latencyMs; }
    // The video output found the black borders of the picture (frame pixels).
    virtual void notifyDetectingBlackMarginResult(const BlackMarginDetector::DetectBlackMarginResult& result) {
        (void)result;
    }
};

}  // namespace velora
