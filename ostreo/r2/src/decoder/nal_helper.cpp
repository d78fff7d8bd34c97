/*
 * Walks packets made of length-prefixed units and judges them by their header bytes, reading into
 * a slice only for some H.264 units. The droppable and key checks share one prefix size, found on
 * the first packet that needs it and kept for the helper's life. The two parameter-set functions
 * use no such state: they copy units into a caller's buffer and put a four-byte start code where
 * the length was.
 */
#include "ostreo/r2/src/decoder/nal_helper.h"

#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Reads an n-byte big-endian length; the caller checked that n bytes exist.
uint64_t nalReadLength(const uint8_t* p, int n) {
    // Each step moves the earlier bytes up by eight bits: 00 00 01 02 gives 258.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Only a four-byte prefix can reach bit 31, so shorter prefixes are never corrupt by this test.
bool nalCorruptLength(uint64_t length, int n) { return n == 4 && (length & 0x80000000u) != 0; }

// Unsigned Exp-Golomb reader over one unit; reading past the end fails.
class NalBitReader {
public:
    NalBitReader(const uint8_t* data, size_t size) : _data(data), _bits(size * 8) {}

    // Takes the most significant bit of a byte first: position 10 is byte 1, shifted right by 5.
    bool readBit(uint32_t* bit) {
        if (_pos >= _bits) return false;
        *bit = (_data[_pos >> 3] >> (7 - (_pos & 7))) & 1u;
        ++_pos;
        return true;
    }

    // Counts the zeros before the first 1, reads as many bits after it and adds 2^zeros - 1. The
    // bits 00101 have two zeros and the suffix 01, so the value is 1 + 3 = 4.
    bool readUe(uint32_t* value) {
        int zeros = 0;
        uint32_t bit = 0;
        for (;;) {
            if (!readBit(&bit)) return false;
            if (bit == 1) break;
            if (++zeros > 32) return false;
        }
        uint64_t v = 0;
        for (int i = 0; i < zeros; ++i) {
            if (!readBit(&bit)) return false;
            v = (v << 1) | bit;
        }
        v += (uint64_t{1} << zeros) - 1;
        // After 32 zeros only an all-zero suffix still fits, giving exactly UINT32_MAX; a larger
        // one fails instead of being cut to 32 bits.
        if (v > UINT32_MAX) return false;
        *value = static_cast<uint32_t>(v);
        return true;
    }

private:
    const uint8_t* _data;
    size_t _bits;
    size_t _pos = 0;
};

// The low five bits are the unit type and 5 is an IDR slice, so a header of 0x65 matches.
bool nalIsKeyUnitH264(uint8_t h) { return (h & 0x1F) == 5; }

bool nalIsKeyUnitHevc(uint8_t h) {
    const int type = (h >> 1) & 0x3F;
    // Types 16 to 21 are the random access range. From 32 up come units that are not pictures,
    // such as the parameter sets that may precede the key picture in its packet. A header of 0x26
    // gives type 19.
    if ((type >= 16 && type <= 21) || type >= 32) return true;
    VLOGW("invalid nal type for key packet: %d", type);
    return false;
}

}  // namespace

NalHelper::NalHelper(AVCodecContext* codecContext) : _codecContext(codecContext) {}

bool NalHelper::isValidNal(const uint8_t* data, size_t size, int lengthSize) {
    // A record that announces one-byte prefixes fails here, so readNalLengthSize reports 0 for it.
    if (lengthSize < 2) return false;
    const auto n = static_cast<size_t>(lengthSize);
    // Nothing is read when size is 0, so data may be null then; a buffer with room for no more
    // than a prefix is refused.
    if (n >= size) return size == 0;
    size_t p = 0;
    while (p + n < size) {
        const uint64_t length = nalReadLength(data + p, lengthSize);
        if (nalCorruptLength(length, lengthSize)) return false;
        // The loop condition keeps size - p - n above zero, so this form cannot wrap, while adding
        // length to p first might.
        if (length > size - p - n) return false;  // runs past the end
        p += n + static_cast<size_t>(length);
    }
    // Leftover bytes fail the test: in 11 bytes with four-byte prefixes, a unit of 5 ends at 9 and
    // the last 2 belong to nothing.
    return p == size;
}

int NalHelper::readNalLengthSize(const AVPacket* packet, int offset) {
    const uint8_t* data = packet != nullptr ? packet->data : nullptr;
    const size_t size = packet != nullptr && packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    if (_codecContext != nullptr && _codecContext->extradata != nullptr && offset >= 0 &&
        _codecContext->extradata_size > offset) {
        // The record stores the prefix size minus one in its low two bits, so 0xFF gives 3 + 1 =
        // 4.
        const int n = (_codecContext->extradata[offset] & 3) + 1;
        return isValidNal(data, size, n) ? n : 0;
    }
    VLOGW("extradata size is too small");
    // With no readable record, four bytes are assumed and kept only if the packet splits evenly
    // that way.
    return isValidNal(data, size, 4) ? 4 : 0;
}

void NalHelper::ensureLengthSize(const AVPacket* packet) {
    // A result of 0 also replaces -1, so a failed detection is not tried again on later packets.
    if (_nalLengthSize != -1) return;
    switch (_codecContext != nullptr ? _codecContext->codec_id : AV_CODEC_ID_NONE) {
        case AV_CODEC_ID_H264:
            _nalLengthSize = readNalLengthSize(packet, 4);
            break;
        case AV_CODEC_ID_HEVC:
            _nalLengthSize = readNalLengthSize(packet, 21);
            break;
        default:
            _nalLengthSize = 0;
            break;
    }
}

bool NalHelper::isH264UnitDroppable(const uint8_t* unit, size_t size) {
    if (size == 0) return true;
    const uint8_t h = unit[0];
    if ((h & 0x40) != 0) return false;
    const int type = h & 0x1F;
    if (type == 0 || type == 9 || type == 17 || type == 18 || type >= 22) return true;
    if (type != 1 || size < 2) return false;
    // The slice header opens with the first macroblock and the slice type, both Exp-Golomb; types
    // 1 and 6 both mean B. The unit 01 A0 reads as the bits 1 and 010, so macroblock 0 and type 1,
    // and is droppable. A header that cannot be read keeps the unit.
    NalBitReader reader(unit + 1, size - 1);
    uint32_t firstMb = 0;
    uint32_t sliceType = 0;
    if (!reader.readUe(&firstMb) || !reader.readUe(&sliceType)) return false;
    return sliceType == 1 || sliceType == 6;
}

bool NalHelper::isHevcUnitDroppable(const uint8_t* unit, size_t size) {
    if (size == 0) return true;
    const int type = (unit[0] >> 1) & 0x3F;
    // Below 10, even types are pictures that others of the same sub-layer do not refer to, and odd
    // ones may be referred to: type 0 can go, type 1 stays. Types 10 to 15 are reserved.
    if (type <= 15) return type % 2 == 0 || type >= 10;
    if (type <= 21) return false;
    if (type <= 31) return true;
    // 32 to 34 are the parameter sets, which later pictures may need even if this packet's picture
    // is not wanted.
    if (type <= 34) return false;
    if (type == 35) return true;
    return type >= 41;
}

bool NalHelper::checkPacketDroppable(const AVPacket* packet) {
    ensureLengthSize(packet);
    const int n = _nalLengthSize;
    const AVCodecID id = _codecContext != nullptr ? _codecContext->codec_id : AV_CODEC_ID_NONE;
    if (n < 2 || n > 4 || (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC)) return false;
    if (packet == nullptr || packet->data == nullptr || packet->size <= n) return false;
    const uint8_t* data = packet->data;
    const auto size = static_cast<size_t>(packet->size);
    const auto ln = static_cast<size_t>(n);
    size_t p = 0;
    while (p + ln < size) {
        const uint64_t length = nalReadLength(data + p, n);
        if (nalCorruptLength(length, n)) {
            VLOGW("corrupted data:%d", static_cast<int32_t>(length));
            return false;
        }
        if (length > size - p - ln) return false;
        const uint8_t* unit = data + p + ln;
        if (length > 0) {
            const bool droppable =
                id == AV_CODEC_ID_H264 ? isH264UnitDroppable(unit, length) : isHevcUnitDroppable(unit, length);
            // A packet is kept or dropped whole, so one needed unit settles it.
            if (!droppable) return false;
        }
        p += ln + static_cast<size_t>(length);
    }
    VLOGD("packet is eligible to be dropped, pts:%" PRId64, packet->pts);
    return true;
}

bool NalHelper::checkKeyPacket(const AVPacket* packet) {
    // The container's flag is required, and the walk can only withdraw it. Where the layout cannot
    // be told, as with another codec or no usable prefix size, the flag is believed.
    if (packet == nullptr || (packet->flags & AV_PKT_FLAG_KEY) == 0) return false;
    if (packet->size <= 4) {
        VLOGW("Nal is too small, pktSize:%d", packet->size);
        return true;
    }
    const AVCodecID id = _codecContext != nullptr ? _codecContext->codec_id : AV_CODEC_ID_NONE;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return true;
    // avcC and hvcC records start with version byte 1; extradata that starts otherwise does not
    // announce length prefixes.
    if (_codecContext->extradata_size <= 0 || _codecContext->extradata == nullptr || _codecContext->extradata[0] != 1)
        return true;
    ensureLengthSize(packet);
    const int n = _nalLengthSize;
    if (n < 2 || n > 4) return true;
    if (packet->data == nullptr || packet->size <= n) return false;
    const uint8_t* data = packet->data;
    const auto size = static_cast<size_t>(packet->size);
    const auto ln = static_cast<size_t>(n);
    size_t p = 0;
    while (p + ln < size) {
        // The header byte is tested before the length, also for empty units.
        const uint8_t h = data[p + ln];
        if (id == AV_CODEC_ID_H264 ? nalIsKeyUnitH264(h) : nalIsKeyUnitHevc(h)) return true;
        const uint64_t length = nalReadLength(data + p, n);
        // A corrupt length leaves the flag standing, while a length past the end, or a walk
        // without a key unit, withdraws it.
        if (nalCorruptLength(length, n)) return true;
        if (length > size - p - ln) return false;
        p += ln + static_cast<size_t>(length);
    }
    return false;
}

void NalHelper::logRawBufferInfo(const turbo::refcount_ptr<MediaBuffer>&) {}

// Copies the units in record order and returns 0, or -1 on bad input or lack of room. The set
// pointers point into out and are valid only as long as that buffer. On failure out may be partly
// filled, and outSize is not written.
int NalHelper::parseHevcParameterSets(const uint8_t* record, size_t size, uint8_t* out, size_t outCapacity,
                                      size_t* outSize, size_t* nalLengthSize, uint8_t** setPointers, size_t* setSizes,
                                      size_t maxSets) {
    if (record == nullptr || size < 4) return -1;
    // 00 00 00 or 00 00 01 at the front marks Annex B bytes, not a record.
    if (record[0] == 0 && record[1] == 0 && record[2] <= 1) return -1;
    // The fixed part takes 23 bytes, ending with the array count in byte 22.
    if (size < 23) {
        VLOGE("Input Metadata too small");
        return -1;
    }
    if (nalLengthSize != nullptr) *nalLengthSize = (record[21] & 3) + 1;
    const int arrays = record[22];
    size_t written = 0;
    size_t recorded = 0;
    size_t p = 23;
    for (int a = 0; a < arrays; ++a) {
        // p moves only after a check that the bytes exist, so size - p cannot wrap.
        if (size - p < 3) {
            VLOGE("Input Metadata too small");
            return -1;
        }
        // The array's first byte, which carries the unit type, is skipped; the two after it are
        // the unit count.
        const int units = (record[p + 1] << 8) | record[p + 2];
        p += 3;
        for (int u = 0; u < units; ++u) {
            if (size - p < 2) {
                VLOGE("Input Metadata too small");
                return -1;
            }
            const size_t length = (static_cast<size_t>(record[p]) << 8) | record[p + 1];
            p += 2;
            if (size - p < length) {
                VLOGE("NAL unit size does not match Input Metadata size");
                return -1;
            }
            if (out == nullptr || outCapacity < written || outCapacity - written < 4 + length) {
                VLOGE("Output buffer too small");
                return -1;
            }
            static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
            std::memcpy(out + written, kStart, 4);
            if (length > 0) std::memcpy(out + written + 4, record + p, length);
            if (setPointers != nullptr && recorded < maxSets) {
                setPointers[recorded] = out + written + 4;
                if (setSizes != nullptr) {
                    // The previous recorded unit now ends at this start code.
                    if (recorded > 0) {
                        setSizes[recorded - 1] = static_cast<size_t>(out + written - setPointers[recorded - 1]);
                    }
                }
                ++recorded;
            }
            written += 4 + length;
            p += length;
        }
    }
    // No later start code closes the last recorded unit, so the end of the output does. A single
    // 24-byte unit makes written 28 and its pointer out + 4, so its size is 24.
    if (setPointers != nullptr && setSizes != nullptr && recorded > 0) {
        setSizes[recorded - 1] = static_cast<size_t>(out + written - setPointers[recorded - 1]);
    }
    if (outSize != nullptr) *outSize = written;
    return 0;
}

// Expects four-byte prefixes whatever size the helper detected. A result of 0 means either no
// parameter sets or a failure, and out may already hold copied units in the second case.
size_t NalHelper::copyHevcParameterSets(const AVPacket* packet, uint8_t* out, size_t outCapacity) {
    if (packet == nullptr || packet->data == nullptr || packet->size < 5) return 0;
    const uint8_t* data = packet->data;
    const auto size = static_cast<size_t>(packet->size);
    size_t written = 0;
    size_t p = 0;
    while (p + 4 < size) {
        const uint64_t length = nalReadLength(data + p, 4);
        // An empty unit ends the copy here, unlike in the droppable check, because unit[0] is read
        // next.
        if (length == 0 || nalCorruptLength(length, 4)) {
            VLOGW("corrupted data:%d", static_cast<int32_t>(length));
            return 0;
        }
        if (length > size - p - 4) {
            VLOGW("corrupted data:%d", static_cast<int32_t>(length));
            return 0;
        }
        const uint8_t* unit = data + p + 4;
        const uint8_t h = unit[0];
        // The first mask lets types 32 and 33 through (headers 0x40 to 0x43), the second type 34;
        // together they are VPS, SPS and PPS.
        if ((h & 0x7C) == 0x40 || (h & 0x7E) == 0x44) {
            if (out == nullptr || outCapacity < written || outCapacity - written < 4 + length) {
                VLOGE("out buffer is too small:%zu", outCapacity);
                return 0;
            }
            static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
            std::memcpy(out + written, kStart, 4);
            std::memcpy(out + written + 4, unit, static_cast<size_t>(length));
            written += 4 + static_cast<size_t>(length);
        }
        p += 4 + static_cast<size_t>(length);
    }
    return written;
}

}  // namespace velora
