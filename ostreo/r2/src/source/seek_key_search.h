#pragma once

// After a seek that lands before the key frame it asked for (HLS lands at the
// start of the segment holding the target, to be sure of a key frame), holds
// the packets read back until the last key packet of the seek's stream at or
// before the target is known, and drops what lies before that key frame:
// the seek's stream's older packets, and other streams' packets that end
// before it. A seek that already landed on that key frame loses nothing.
//
// Packets come in read order through hold() and go out in the same order
// through nextReady(). One thread (the media stream's read loop) drives it.

#include <cstddef>
#include <cstdint>
#include <deque>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace velora {

class SeekKeySearch {
public:
    // Enough for a long segment of packets; a search that holds more ends.
    static constexpr size_t kMaxHeld = 8192;

    SeekKeySearch() = default;
    ~SeekKeySearch();
    SeekKeySearch(const SeekKeySearch&) = delete;
    SeekKeySearch& operator=(const SeekKeySearch&) = delete;

    // Searches `stream` for its last key packet at or before `targetTs` (in
    // that stream's time base); frees whatever an earlier search held.
    void start(int stream, int64_t targetTs);
    // Frees everything held or ready; no search is active afterwards.
    void reset();
    bool active() const { return _active; }
    // Takes a packet read while a search is active (`timeBase`: its stream's);
    // false, with the packet left to the caller, when none is.
    bool hold(AVPacket* packet, AVRational timeBase);
    // The input ended or failed: what is held is ready, in order.
    void finish();
    // The next packet to hand on (the caller owns it), or null.
    AVPacket* nextReady();

private:
    struct Held {
        AVPacket* packet;
        AVRational timeBase;
    };
    void dropBefore(int64_t keyUs);

    bool _active = false;
    int _stream = -1;
    int64_t _targetTs = 0;
    std::deque<Held> _held;
    std::deque<AVPacket*> _ready;
};

}  // namespace velora
