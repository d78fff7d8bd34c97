/*
 * Converts packet timestamps to microseconds and decides which buffers leave the raw queue.
 * markNextKeyTime stores the next key's time on queued packets, and
 * DropPacketInRawQueueUntilNextKey later reads it to choose which packets go. Both drop functors
 * carry their count from call to call, so each new walk needs a fresh one.
 */
#include "ostreo/r2/src/track/raw_queue_policies.h"

#include <cinttypes>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/turbo/log.h"

namespace velora {

int64_t timeBaseToUs(int64_t v, int num, int den) {
    if (den == 0) return 0;
    return v * num * 1000000 / den;
}

int64_t PacketTimes::getTimeUsFromPacket(const AVPacket* packet) {
    const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (t != AV_NOPTS_VALUE) {
        const int64_t us = timeBaseToUs(t, _num, _den);
        if (us < 0) return us;
        if (us > 0) {
            _lastPacketTimeUs = us;
            return us;
        }
    }
    // Restarts at 0 for a first packet without timestamps and for a timestamp that converts to 0.
    // Later packets with neither pts nor dts get the last time plus one tick: in base 1/1000,
    // 40000 leads to 41000.
    if (_lastPacketTimeUs < 0 || packet->pts != AV_NOPTS_VALUE || packet->dts != AV_NOPTS_VALUE) {
        _lastPacketTimeUs = 0;
        return 0;
    }
    const int64_t us = timeBaseToUs(1, _num, _den) + _lastPacketTimeUs;
    if (us >= 0) _lastPacketTimeUs = us;
    return us;
}

int64_t PacketTimes::getPtsUsFromPacket(const AVPacket* packet) const {
    return packet->pts == AV_NOPTS_VALUE ? -1 : timeBaseToUs(packet->pts, _num, _den);
}

int64_t PacketTimes::getDurationTimeUsFromPacket(const AVPacket* packet) const {
    return packet->duration < 1 ? 0 : timeBaseToUs(packet->duration, _num, _den);
}

std::optional<int64_t> PacketTimes::seiTimeUs(const AVPacket* packet, int64_t streamStartUs) const {
    const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (t == AV_NOPTS_VALUE) return std::nullopt;
    return timeBaseToUs(t, _num, _den) - streamStartUs;
}

MediaBufferQueue::VisitAction DropPacketInNoGopQueue::operator()(const turbo::refcount_ptr<MediaBuffer>& b) {
    if (!b->isDataBuffer()) return MediaBufferQueue::VISIT_KEEP;
    if (targetUs != 0) {
        // A buffer at 40000 lasting 20000 ends at 60000: a target of 60000 stops the walk, 60001
        // removes the buffer.
        if (b->getTimeUs() + b->getDurationUs() >= targetUs) return MediaBufferQueue::VISIT_STOP;
        ++count;
        return MediaBufferQueue::VISIT_REMOVE;
    }
    if (count >= maxCount) return MediaBufferQueue::VISIT_STOP;
    ++count;
    return MediaBufferQueue::VISIT_REMOVE;
}

MediaBufferQueue::VisitAction DropPacketInRawQueueUntilNextKey::operator()(const turbo::refcount_ptr<MediaBuffer>& b) {
    if (b->getFlags() != 0) return MediaBufferQueue::VISIT_KEEP;
    if (b->isKeyPacket()) {
        // A key packet is removed only as the first removal; after any other it belongs to the
        // next group and ends the walk.
        if (count > 0) return MediaBufferQueue::VISIT_STOP;
        count = 1;
        return MediaBufferQueue::VISIT_REMOVE;
    }
    const auto* packet = dynamic_cast<const FFmpegPacketBuffer*>(b.get());
    const int64_t nextKey = packet != nullptr ? packet->nextKeyTimeUs() : 0;
    // With no next key time (0) the packet goes. With one of 2000000, a packet at 1960000 goes and
    // one at 2000000 stays.
    if (nextKey == 0 || b->getTimeUs() < nextKey) {
        ++count;
        return MediaBufferQueue::VISIT_REMOVE;
    }
    return MediaBufferQueue::VISIT_KEEP;
}

void markNextKeyTime(MediaBufferQueue& queue, int64_t keyTimeUs) {
    std::lock_guard lock(queue._mutex);
    for (auto it = queue._buffers.rbegin(); it != queue._buffers.rend(); ++it) {
        MediaBuffer* b = it->get();
        if (b->getFlags() != 0) continue;
        if (b->isKeyPacket()) break;
        if (auto* packet = dynamic_cast<FFmpegPacketBuffer*>(b)) packet->setNextKeyTimeUs(keyTimeUs);
    }
}

bool AllIntraDetector::appendPacketKeyFlag(bool isKey) {
    // The count stops at ten, so later packets can neither return true again nor change the
    // verdict.
    if (_packetCount > 9) return false;
    ++_packetCount;
    _allKey = _allKey && isKey;
    return _packetCount == 10 && _allKey;
}

void PacketJumpDetector::onQueued(int64_t timeUs, bool noJumpCheck, bool isVideo) {
    // Testing _lastQueuedUs first keeps its INT64_MIN start value out of the subtraction, which
    // would overflow. With a threshold of 1000000, going from 2000000 to 3500000 adds one jump of
    // 1500000; a step back adds none.
    if (_thresholdUs > 0 && _lastQueuedUs > 0 && !noJumpCheck && timeUs - _lastQueuedUs > _thresholdUs) {
        const int64_t diff = timeUs - _lastQueuedUs;
        VLOGW("packet time jumped, video:%d, diff:%" PRId64 ", last:%" PRId64 ", now:%" PRId64, isVideo ? 1 : 0, diff,
              _lastQueuedUs, timeUs);
        ++_jumpCount;
        _jumpTotalUs += diff;
    }
    // Stored even when noJumpCheck is set, so the next buffer is measured from this one.
    _lastQueuedUs = timeUs;
}

}  // namespace velora
