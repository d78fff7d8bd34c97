#pragma once

// The pieces of a track's raw packet queue that decide times and removals:
// packet timestamps in microseconds, the next-key time of every packet, the
// two removal walks (up to the next key packet; everything that ends before
// a time), packet-time jumps and the all-intra test over the first ten video
// packets. Plain values and functions; the track calls them on the thread
// that owns the state they touch (queues lock themselves).

#include <cstdint>
#include <optional>

#include "ostreo/r2/src/buffer/media_buffer_queue.h"

struct AVPacket;
struct AVRational;

namespace velora {

// v in time base num/den as µs: v × num × 1,000,000 / den, truncated.
int64_t timeBaseToUs(int64_t v, int num, int den);

// Timestamp conversions of one stream; keeps the last packet time.
class PacketTimes {
public:
    PacketTimes(int num, int den) : _num(num), _den(den) {}

    int64_t getTimeUsFromPacket(const AVPacket* packet);
    // -1 without a pts.
    int64_t getPtsUsFromPacket(const AVPacket* packet) const;
    // 0 for a duration below 1.
    int64_t getDurationTimeUsFromPacket(const AVPacket* packet) const;
    // The time an SEI message of this packet is filed under: its pts, else
    // its dts, minus the stream start; none when the packet has neither
    // (converting the missing-value marker would overflow).
    std::optional<int64_t> seiTimeUs(const AVPacket* packet, int64_t streamStartUs) const;

    int64_t lastPacketTimeUs() const { return _lastPacketTimeUs; }

private:
    int _num;
    int _den;
    int64_t _lastPacketTimeUs = -1;
};

// Removes data buffers from the head that end before the target (target 0:
// up to `maxCount` data buffers); markers stay.
struct DropPacketInNoGopQueue {
    uint32_t count = 0;
    uint32_t maxCount = 0;
    int64_t targetUs = 0;
    MediaBufferQueue::VisitAction operator()(const turbo::refcount_ptr<MediaBuffer>& b);
};

// Removes the head's group of pictures: its key packet and every following
// packet that lies before its own next key packet, up to the next key packet.
struct DropPacketInRawQueueUntilNextKey {
    uint32_t count = 0;
    int64_t targetUs = 0;
    MediaBufferQueue::VisitAction operator()(const turbo::refcount_ptr<MediaBuffer>& b);
};

// Gives every packet queued since the last key packet the time of the key
// packet about to be queued (walks back from the tail, under the queue's lock).
void markNextKeyTime(MediaBufferQueue& queue, int64_t keyTimeUs);

// Whether the first ten video packets were all key packets.
class AllIntraDetector {
public:
    // True exactly once: when the tenth packet makes the stream all-intra.
    bool appendPacketKeyFlag(bool isKey);
    bool isAllIntra() const { return _packetCount >= 10 && _allKey; }

private:
    int32_t _packetCount = 0;
    bool _allKey = true;
};

// Counts forward jumps of packet times larger than a threshold (0: off).
class PacketJumpDetector {
public:
    void setThresholdUs(int64_t us) { _thresholdUs = us; }
    // Notes a queued buffer's time; markers count as times too.
    void onQueued(int64_t timeUs, bool noJumpCheck, bool isVideo);

    int32_t jumpCount() const { return _jumpCount; }
    int64_t jumpTotalUs() const { return _jumpTotalUs; }

private:
    int64_t _thresholdUs = 0;
    int64_t _lastQueuedUs = INT64_MIN;
    int32_t _jumpCount = 0;
    int64_t _jumpTotalUs = 0;
};

}  // namespace velora
