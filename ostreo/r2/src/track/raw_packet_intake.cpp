/*
 * Runs each non-null buffer through the SEI, key and jump steps before the put, all under one
 * lock, so that two queuing threads cannot interleave them.
 */
#include "ostreo/r2/src/track/raw_packet_intake.h"

#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/sei/h264_sei_parser.h"

namespace velora {

// The queue and the SEI parser are only borrowed, so both must stay valid while queue can be
// called.
RawPacketIntake::RawPacketIntake(MediaBufferQueue& rawQueue, const Options& options)
    : _rawQueue(rawQueue),
      _options(options),
      _streamStartUs(options.streamStartUs),
      _times(options.timeBaseNum, options.timeBaseDen) {
    _jumps.setThresholdUs(options.jumpThresholdUs);
}

bool RawPacketIntake::queue(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noJumpCheck) {
    if (!buffer) return false;
    std::lock_guard lock(_queueMutex);
    bool becameAllIntra = false;
    const AVPacket* packet = packetOf(buffer.get());
    if (_options.seiParser != nullptr && buffer->isDataBuffer() &&
        (!_options.seiOnKeyPacketsOnly || buffer->isKeyPacket()) && packet != nullptr) {
        // A packet without any timestamp has no time to file its SEI under.
        if (auto t = _times.seiTimeUs(packet, _streamStartUs)) _options.seiParser->parseSEI(packet, *t);
    }
    if (buffer->getFlags() == 0 && _options.isVideo) {
        becameAllIntra = _allIntra.appendPacketKeyFlag(buffer->isKeyPacket());
        // Must come before the put: the walk back from the tail ends at the first key packet, so
        // it would stop at this one and mark nothing.
        if (buffer->isKeyPacket()) markNextKeyTime(_rawQueue, buffer->getTimeUs());
    }
    _jumps.onQueued(buffer->getTimeUs(), noJumpCheck, _options.isVideo);
    _rawQueue.put(buffer, true);
    return becameAllIntra;
}

}  // namespace velora
