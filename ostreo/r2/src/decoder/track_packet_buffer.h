#pragma once

// One demuxed, still compressed packet on its way from the data source to a
// track's decoder. Owns its AVPacket (getData answers it). The next-key time
// (0 while unknown) is written by the track while the packet waits in the raw
// queue, under that queue's lock.

#include <cstdint>

#include "ostreo/r2/src/media_buffer.h"

struct AVPacket;

namespace velora {

class TrackPacketBuffer : public MediaBuffer {
public:
    // Takes ownership of `packet`.
    TrackPacketBuffer(AVPacket* packet, int64_t timeUs, int64_t durationUs);
    ~TrackPacketBuffer() override;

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
