/*
 * Each builder writes its fields into a BitWriter in bitstream order, and unit() closes the
 * payload, escapes it and puts the header byte in front. lengthPrefixed and annexB join finished
 * units into the two common packet framings. makeSps and makeSlice must get the same SpsSpec: the
 * slice takes its frame_num and POC field widths from it, and a mismatch makes a parser read from
 * the wrong bit position.
 */
#pragma once

// Hand-made H.264 units for the hardware decode tests: a bit writer with
// emulation prevention and builders for SPS, PPS, slice headers and SEI
// recovery points, each returned as a whole NAL unit (header byte first).
// Tests only.

#include <cstdint>
#include <optional>
#include <vector>

namespace d2::hwtest {

// Serves a single unit: unit() leaves _rbsp filled, so a second call would append to the same
// payload.
class BitWriter {
public:
    void bits(uint64_t value, int count) {
        // Highest bit first. A count of 0 writes nothing, which ue() relies on for the value 0.
        for (int i = count - 1; i >= 0; --i) bit(((value >> i) & 1) != 0);
    }
    void bit(bool b) {
        _acc = static_cast<uint8_t>((_acc << 1) | (b ? 1 : 0));
        if (++_n == 8) {
            _rbsp.push_back(_acc);
            _acc = 0;
            _n = 0;
        }
    }
    // Exp-Golomb code: v = 4 gives code 101 with length 2, written as 00 101. The sum is 64 bits
    // wide so that the largest v does not wrap to 0.
    void ue(uint32_t v) {
        const uint64_t code = uint64_t{v} + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    // Signed values alternate: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
    // Stop bit and alignment, then the unit with emulation prevention.
    std::vector<uint8_t> unit(uint8_t header) {
        // On an already aligned payload this adds a whole byte, 0x80, so the last byte is never
        // zero.
        bit(true);
        while (_n != 0) bit(false);
        std::vector<uint8_t> out{header};
        int zeros = 0;
        for (uint8_t b : _rbsp) {
            // 00 00 01 becomes 00 00 03 01. The inserted 3 ends the run of zeros, so counting
            // restarts with b itself.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> _rbsp;
    uint8_t _acc = 0;
    int _n = 0;
};

// The defaults describe progressive 320x240 video (20 by 15 macroblocks). Both log2 fields hold
// the real width and must be at least 4, since makeSps subtracts 4 before an unsigned cast.
struct SpsSpec {
    int profile = 77;
    int level = 30;
    int spsId = 0;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 6;
    int refFrames = 2;
    int mbWidth = 20;
    int mbHeight = 15;
    bool frameMbsOnly = true;
    std::optional<int> reorderFrames;  // VUI bitstream restriction
    int cropBottom = 0;
};

inline std::vector<uint8_t> makeSps(const SpsSpec& s) {
    BitWriter w;
    w.bits(static_cast<uint64_t>(s.profile), 8);
    w.bits(0, 8);
    w.bits(static_cast<uint64_t>(s.level), 8);
    w.ue(static_cast<uint32_t>(s.spsId));
    if (s.profile == 100) {
        w.ue(1);
        w.ue(0);
        w.ue(0);
        w.bit(false);
        w.bit(false);
    }
    w.ue(static_cast<uint32_t>(s.log2MaxFrameNum - 4));
    w.ue(static_cast<uint32_t>(s.pocType));
    if (s.pocType == 0) w.ue(static_cast<uint32_t>(s.log2MaxPocLsb - 4));
    if (s.pocType == 1) {
        w.bit(false);
        // Non-reference offset -1, bottom offset 0, then a cycle of two reference offsets of 2:
        // the reference frame with frame_num 1 has POC 2, and a non-reference frame after it has
        // POC 1.
        w.se(-1);
        w.se(0);
        w.ue(2);
        w.se(2);
        w.se(2);
    }
    w.ue(static_cast<uint32_t>(s.refFrames));
    w.bit(false);
    w.ue(static_cast<uint32_t>(s.mbWidth - 1));
    // Without frameMbsOnly this counts pairs of macroblock rows, so 15 then means 480 lines.
    w.ue(static_cast<uint32_t>(s.mbHeight - 1));
    w.bit(s.frameMbsOnly);
    if (!s.frameMbsOnly) w.bit(false);
    // direct_8x8_inference stays on because the handler rejects B slices of interlaced streams
    // without it.
    w.bit(true);
    w.bit(s.cropBottom != 0);
    if (s.cropBottom != 0) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        // Counted in crop units, two lines each for progressive 4:2:0: mbHeight 68 with cropBottom
        // 4 gives 1080 lines.
        w.ue(static_cast<uint32_t>(s.cropBottom));
    }
    w.bit(s.reorderFrames.has_value());
    if (s.reorderFrames) {
        for (int i = 0; i < 8; ++i) w.bit(false);  // no aspect, overscan, signal, chroma, timing, hrd, pic struct
        w.bit(true);
        w.bit(true);
        w.ue(0);
        w.ue(0);
        w.ue(16);
        w.ue(16);
        // Keep this at or below the 4 written next, the maximum number of buffered frames.
        w.ue(static_cast<uint32_t>(*s.reorderFrames));
        w.ue(4);
    }
    return w.unit(0x67);
}

// Stops after the slice group count, so it suits only parsers that read no further.
inline std::vector<uint8_t> makePps(int ppsId = 0, int spsId = 0, bool bottomFieldPoc = false) {
    BitWriter w;
    w.ue(static_cast<uint32_t>(ppsId));
    w.ue(static_cast<uint32_t>(spsId));
    w.bit(false);
    w.bit(bottomFieldPoc);
    w.ue(0);
    return w.unit(0x68);
}

// Slice types: 0 P, 1 B, 2 I (plus 5 for "all slices of this type").
inline std::vector<uint8_t> makeSlice(bool idr, int refIdc, int sliceType, int frameNum, int pocLsb,
                                      const SpsSpec& s = {}, int ppsId = 0) {
    BitWriter w;
    w.ue(0);
    w.ue(static_cast<uint32_t>(sliceType + 5));
    w.ue(static_cast<uint32_t>(ppsId));
    // Higher bits are cut off: frameNum 17 in a 4-bit field goes out as 1, as after a wrap.
    w.bits(static_cast<uint64_t>(frameNum), s.log2MaxFrameNum);
    if (!s.frameMbsOnly) w.bit(false);
    if (idr) w.ue(0);
    if (s.pocType == 0) w.bits(static_cast<uint64_t>(pocLsb), s.log2MaxPocLsb);
    w.bits(0, 16);  // rest of the header, unread
    // refIdc 3 with idr gives 0x65.
    return w.unit(static_cast<uint8_t>((refIdc << 5) | (idr ? 5 : 1)));
}

// An SEI unit with a user-data message first, then a recovery point.
inline std::vector<uint8_t> makeRecoverySei(uint32_t recoveryFrames) {
    BitWriter w;
    // Type 5 with a length of 3 bytes: a parser has to skip these 24 bits to reach the recovery
    // point, type 6.
    w.bits(5, 8);
    w.bits(3, 8);
    w.bits(0xABCDEF, 24);
    w.bits(6, 8);
    w.bits(1, 8);
    w.ue(recoveryFrames);
    w.bit(true);
    w.bits(0, 2);
    return w.unit(0x06);
}

inline std::vector<uint8_t> lengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        const size_t n = u.size();
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

inline std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        // The escaping in unit() keeps this start code from appearing inside a payload.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace d2::hwtest
