#pragma once

// Looks into length-prefixed H.264 and HEVC packets (the MP4 layout, with an
// avcC or hvcC record as extradata) without decoding them: whether a packet
// holds only pictures nothing else refers to, and whether a key-flagged packet
// really starts a key picture. Two static helpers turn HEVC parameter sets
// from an hvcC record or a packet into Annex B bytes. One helper per video
// track, used on its decode queue only; the static helpers keep no state.
// Every walk stays inside the packet or record: a unit whose length runs past
// the end makes the data corrupt.

#include <cstddef>
#include <cstdint>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVCodecContext;
struct AVPacket;

namespace velora {

class NalHelper {
public:
    explicit NalHelper(AVCodecContext* codecContext);

    // Length size announced by the configuration record at `offset` (4 for
    // avcC, 21 for hvcC), confirmed against the packet; 0 when it does not fit.
    int readNalLengthSize(const AVPacket* packet, int offset);
    bool checkPacketDroppable(const AVPacket* packet);
    bool checkKeyPacket(const AVPacket* packet);
    void logRawBufferInfo(const turbo::refcount_ptr<MediaBuffer>& buffer);

    static int parseHevcParameterSets(const uint8_t* record, size_t size, uint8_t* out, size_t outCapacity,
                                      size_t* outSize, size_t* nalLengthSize, uint8_t** setPointers, size_t* setSizes,
                                      size_t maxSets);
    static size_t copyHevcParameterSets(const AVPacket* packet, uint8_t* out, size_t outCapacity);

    // Whether `size` bytes split exactly into units with `lengthSize`-byte prefixes.
    static bool isValidNal(const uint8_t* data, size_t size, int lengthSize);
    static bool isH264UnitDroppable(const uint8_t* unit, size_t size);
    static bool isHevcUnitDroppable(const uint8_t* unit, size_t size);

private:
    void ensureLengthSize(const AVPacket* packet);

    AVCodecContext* _codecContext;
    int32_t _nalLengthSize = -1;
};

}  // namespace velora
