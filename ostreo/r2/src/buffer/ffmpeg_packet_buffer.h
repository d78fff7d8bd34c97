#pragma once

// One demuxed, still compressed packet on its way from an input to its
// track's decoder: made by the data source for every routed packet, queued
// in the track's raw queue, handed to the decoder. Owns its AVPacket, which
// decoders may change in place (side data); getData answers the AVPacket's
// address, not the payload. The next-key time (0 while unknown) is written by
// the track while the packet waits in the raw queue, under that queue's lock.

#include <cstdint>

#include "ostreo/r2/src/buffer/media_buffer.h"

struct AVPacket;

namespace velora {

class FFmpegPacketBuffer final : public MediaBuffer {
public:
    // Takes over `packet` (from av_packet_alloc) with its references; freed
    // with the buffer. Lost pts: the packet has no pts.
    FFmpegPacketBuffer(AVPacket* packet, int64_t timeUs, int64_t durationUs);
    ~FFmpegPacketBuffer() override;
    FFmpegPacketBuffer(const FFmpegPacketBuffer&) = delete;
    FFmpegPacketBuffer& operator=(const FFmpegPacketBuffer&) = delete;

    const uint8_t* getData() const override { return reinterpret_cast<const uint8_t*>(_packet); }
    uint64_t getDataSize() const override;
    bool isKeyPacket() const override;

    AVPacket* packet() const { return _packet; }
    int64_t nextKeyTimeUs() const { return _nextKeyTimeUs; }
    void setNextKeyTimeUs(int64_t timeUs) { _nextKeyTimeUs = timeUs; }

private:
    AVPacket* _packet;
    int64_t _nextKeyTimeUs = 0;
};

// The packet of a buffer, or null for a marker or any other buffer.
AVPacket* packetOf(const MediaBuffer* buffer);

}  // namespace velora
