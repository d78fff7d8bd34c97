/*
 * Ties a packet's life to its buffer: the destructor frees it, and packetOf lends a pointer that
 * is valid only while the buffer lives.
 */
#include "ostreo/r2/src/decoder/track_packet_buffer.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace velora {

TrackPacketBuffer::TrackPacketBuffer(AVPacket* packet, int64_t timeUs, int64_t durationUs) : _packet(packet) {
    _timeUs = timeUs;
    _durationUs = durationUs;
}

TrackPacketBuffer::~TrackPacketBuffer() { av_packet_free(&_packet); }

uint64_t TrackPacketBuffer::getDataSize() const {
    // A negative size cast to unsigned would become huge, so it counts as 0.
    return _packet != nullptr && _packet->size > 0 ? static_cast<uint64_t>(_packet->size) : 0;
}

bool TrackPacketBuffer::isKeyPacket() const { return _packet != nullptr && (_packet->flags & AV_PKT_FLAG_KEY) != 0; }

AVPacket* packetOf(const MediaBuffer* buffer) {
    const auto* p = dynamic_cast<const TrackPacketBuffer*>(buffer);
    return p != nullptr ? p->packet() : nullptr;
}

}  // namespace velora
