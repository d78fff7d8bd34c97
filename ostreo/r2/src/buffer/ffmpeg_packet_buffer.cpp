/*
 * Ties an AVPacket's lifetime to its buffer and answers size and key questions even when the
 * packet is null.
 */
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace velora {

FFmpegPacketBuffer::FFmpegPacketBuffer(AVPacket* packet, int64_t timeUs, int64_t durationUs) : _packet(packet) {
    _timeUs = timeUs;
    _durationUs = durationUs;
    _lostPts = _packet == nullptr || _packet->pts == AV_NOPTS_VALUE;
}

// av_packet_free also drops the packet's data reference, and it accepts a null packet.
FFmpegPacketBuffer::~FFmpegPacketBuffer() { av_packet_free(&_packet); }

uint64_t FFmpegPacketBuffer::getDataSize() const {
    return _packet != nullptr && _packet->size > 0 ? static_cast<uint64_t>(_packet->size) : 0;
}

bool FFmpegPacketBuffer::isKeyPacket() const { return _packet != nullptr && (_packet->flags & AV_PKT_FLAG_KEY) != 0; }

// dynamic_cast gives null for a null buffer too, so callers need no check first.
AVPacket* packetOf(const MediaBuffer* buffer) {
    const auto* p = dynamic_cast<const FFmpegPacketBuffer*>(buffer);
    return p != nullptr ? p->packet() : nullptr;
}

}  // namespace velora
