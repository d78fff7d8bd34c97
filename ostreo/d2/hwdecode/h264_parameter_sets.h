#pragma once

// H.264 bitstream reading for the hardware decode path: a bit reader that
// drops emulation-prevention bytes, the sequence and picture parameter set
// syntax up to the fields the picture-order handler and the session need,
// and the per-stream lists of parsed sets. Pure functions over byte ranges;
// every read is bounded by the range, so hostile input only fails the parse.
// A `H264ParameterSets` belongs to one handler and takes no lock.
//
//   H264ParameterSets sets;
//   int lengthSize = 0;
//   if (sets.parseRecord(avcc.data(), avcc.size(), &lengthSize) == 0) use(sets.firstSps());

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace d2 {

class H264BitReader {
public:
    H264BitReader(const uint8_t* data, size_t size) : _pos(data), _end(data + size) {}

    // Reads n (0 to 32) bits; past the end reads zeros and marks an overrun.
    uint32_t bits(int n);
    bool flag() { return bits(1) != 0; }
    // Unsigned Exp-Golomb; more than 31 leading zeros marks the reader bad.
    uint32_t ue();
    // Signed Exp-Golomb.
    int64_t se();
    void skip(int64_t n);
    int64_t bitsLeft() const { return _cachedBits + 8 * static_cast<int64_t>(_end - _pos); }
    // A read ran past the end or met an impossible code.
    bool bad() const { return _bad; }

private:
    uint8_t nextByte();

    const uint8_t* _pos;
    const uint8_t* _end;
    uint64_t _cache = 0;
    int _cachedBits = 0;
    int _zeroRun = 0;
    bool _bad = false;
};

struct H264Sps {
    uint32_t spsId = 0;
    int32_t profileIdc = 0;
    int32_t constraintFlags = 0;
    int32_t levelIdc = 0;
    int32_t chromaFormatIdc = 1;
    int32_t bitDepthLuma = 8;
    int32_t bitDepthChroma = 8;
    int32_t log2MaxFrameNum = 4;
    int32_t pocType = 0;
    int32_t log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZeroFlag = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    int32_t pocCycleLength = 0;
    std::array<int16_t, 256> offsetForRefFrame{};
    int32_t numRefFrames = 0;
    int32_t mbWidth = 0;
    int32_t mbHeight = 0;  // map units, as coded
    bool frameMbsOnlyFlag = true;
    bool direct8x8InferenceFlag = false;
    int32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool bitstreamRestrictionFlag = false;
    int32_t numReorderFrames = 0;

    // Display size from the macroblock counts and the cropping offsets,
    // counted in 2-sample units as 4:2:0 does; 0 when the crop eats it all.
    int32_t width() const;
    int32_t height() const;
};

struct H264Pps {
    uint32_t ppsId = 0;
    uint32_t spsId = 0;
    bool bottomFieldPicOrderInFramePresentFlag = false;
};

// Parses the RBSP that follows the one-byte NAL header.
std::optional<H264Sps> parseH264Sps(const uint8_t* payload, size_t size);
std::optional<H264Pps> parseH264Pps(const uint8_t* payload, size_t size);

class H264ParameterSets {
public:
    static constexpr size_t kMaxSps = 32;
    static constexpr size_t kMaxPps = 256;

    // A whole NAL unit, header byte first. 0 when stored, -1 when refused.
    int parseSpsUnit(const uint8_t* unit, size_t size);
    // A PPS naming an SPS that is not known is refused.
    int parsePpsUnit(const uint8_t* unit, size_t size);
    // An avcC record or Annex B parameter sets; fills the lists and the NAL
    // length size (4 for Annex B). 0 when at least one SPS was stored.
    int parseRecord(const uint8_t* data, size_t size, int* nalLengthSize);

    const H264Sps* sps(size_t id) const { return id < kMaxSps ? _sps[id].get() : nullptr; }
    const H264Pps* pps(size_t id) const { return id < kMaxPps ? _pps[id].get() : nullptr; }
    // The first stored SPS in id order, null when none.
    const H264Sps* firstSps() const;

private:
    std::array<std::unique_ptr<H264Sps>, kMaxSps> _sps;
    std::array<std::unique_ptr<H264Pps>, kMaxPps> _pps;
};

}  // namespace d2
