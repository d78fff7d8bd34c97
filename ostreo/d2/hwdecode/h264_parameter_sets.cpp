/*
 * Parses H.264 sequence and picture parameter sets bit by bit and stores them by id. A bit reader
 * strips escape bytes and records overruns in a sticky flag, so the parsers can read several
 * fields and check once. Values used as indexes or sizes are range-checked before they are stored.
 * The store accepts single units, a whole avcC record or Annex B data, and an SPS has to arrive
 * before the PPS that refers to it.
 */
#include "ostreo/d2/hwdecode/h264_parameter_sets.h"

#include <algorithm>
#include <limits>

#include "ostreo/d2/hwdecode/decoder_config_record.h"

namespace d2 {

// Drops the 03 that follows two zero bytes, so 00 00 03 01 is read as 00 00 01. The run restarts
// after a dropped byte, and the byte behind it counts towards the next run. Past the end it
// returns 0 and sets the flag, which stays set.
uint8_t H264BitReader::nextByte() {
    if (_pos >= _end) {
        _bad = true;
        return 0;
    }
    uint8_t b = *_pos++;
    if (_zeroRun >= 2 && b == 0x03) {
        _zeroRun = 0;
        if (_pos >= _end) {
            _bad = true;
            return 0;
        }
        b = *_pos++;
    }
    _zeroRun = b == 0 ? _zeroRun + 1 : 0;
    return b;
}

// Takes n up to 32. Fewer than 8 bits remain cached between calls, so the 64-bit cache holds at
// most 39 bits here. After an overrun the missing bits read as zeros, so callers must check bad()
// before trusting values.
uint32_t H264BitReader::bits(int n) {
    if (n <= 0) return 0;
    while (_cachedBits < n) {
        _cache = (_cache << 8) | nextByte();
        _cachedBits += 8;
    }
    const uint64_t value = (_cache >> (_cachedBits - n)) & ((uint64_t{1} << n) - 1);
    _cachedBits -= n;
    _cache &= (uint64_t{1} << _cachedBits) - 1;
    return static_cast<uint32_t>(value);
}

// Exp-Golomb: count the zeros before the first 1, then read that many bits. For 00101 there are
// two zeros, and 3 + 1 gives 4. The limit of 31 zeros keeps the result within 32 bits and ends the
// loop on long zero runs.
uint32_t H264BitReader::ue() {
    int zeros = 0;
    while (!flag()) {
        // Overruns read as zeros, so without the _bad test the loop would keep counting past the
        // end of the data.
        if (_bad || ++zeros > 31) {
            _bad = true;
            return 0;
        }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. The 64-bit type keeps k + 1 and the negation from overflowing.
int64_t H264BitReader::se() {
    const int64_t k = ue();
    return (k & 1) != 0 ? (k + 1) / 2 : -(k / 2);
}

// Goes through bits() in steps of up to 32 so that escape bytes inside the skipped range are still
// removed.
void H264BitReader::skip(int64_t n) {
    while (n > 0 && !_bad) {
        const int step = static_cast<int>(std::min<int64_t>(n, 32));
        bits(step);
        n -= step;
    }
}

// Macroblocks are 16 samples wide and the crop fields count pairs of samples. Returns 0 when the
// crop leaves nothing.
int32_t H264Sps::width() const {
    const int64_t w = 16 * static_cast<int64_t>(mbWidth) - 2 * (static_cast<int64_t>(cropLeft) + cropRight);
    return w > 0 ? static_cast<int32_t>(w) : 0;
}

// A progressive stream with 68 rows and a bottom crop of 4 gives 1088 - 8 = 1080. Without
// frame-only coding, mbHeight counts rows of a field pair and is doubled.
int32_t H264Sps::height() const {
    const int64_t h = 16 * static_cast<int64_t>(mbHeight) * (frameMbsOnlyFlag ? 1 : 2) -
                      2 * (static_cast<int64_t>(cropTop) + cropBottom);
    return h > 0 ? static_cast<int32_t>(h) : 0;
}

namespace {

// The list values are not kept; the walk exists to leave the reader at the field after the list.
bool spsScalingList(H264BitReader& r, int count) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < count; ++j) {
        // Once next is 0 no more deltas are stored in the stream, and the rest of the list repeats
        // the last value. Starting from 8, a delta of -8 ends the reading at once.
        if (next != 0) {
            const int64_t delta = r.se();
            if (delta < -128 || delta > 127) return false;
            next = static_cast<int>((last + delta + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
    return !r.bad();
}

// Steps over bitrate and buffer data to reach what follows. The limit of 32 bounds the loop when
// the count is corrupt.
bool spsHrd(H264BitReader& r) {
    const uint32_t cpbCount = r.ue() + 1;
    if (cpbCount > 32) return false;
    r.bits(4);
    r.bits(4);
    for (uint32_t i = 0; i < cpbCount; ++i) {
        r.ue();
        r.ue();
        r.flag();
    }
    r.bits(20);
    return !r.bad();
}

// Only the reorder depth is kept from the VUI; a VUI that does not parse
// leaves it unset, as a truncated VUI is common and harmless.
void spsVui(H264BitReader& r, H264Sps& sps) {
    if (r.flag()) {
        // Aspect code 255 means an explicit ratio follows, as two 16-bit numbers.
        if (r.bits(8) == 255) r.bits(32);
    }
    if (r.flag()) r.flag();
    if (r.flag()) {
        r.bits(4);
        if (r.flag()) r.bits(24);
    }
    if (r.flag()) {
        r.ue();
        r.ue();
    }
    if (r.flag()) {
        r.bits(32);
        r.bits(32);
        r.flag();
    }
    const bool nalHrd = r.flag();
    if (nalHrd && !spsHrd(r)) return;
    const bool vclHrd = r.flag();
    if (vclHrd && !spsHrd(r)) return;
    // This flag is in the stream if either HRD block was present.
    if (nalHrd || vclHrd) r.flag();
    r.flag();
    const bool restriction = r.flag();
    if (!restriction || r.bad()) return;
    r.flag();
    r.ue();
    r.ue();
    r.ue();
    r.ue();
    const uint32_t reorder = r.ue();
    r.ue();
    // Checked before storing, so a value made up of overrun zeros is not taken for a real reorder
    // depth of 0.
    if (r.bad()) return;
    sps.bitstreamRestrictionFlag = true;
    // Capped at 16, the same maximum the SPS parser allows for reference frames.
    sps.numReorderFrames = static_cast<int32_t>(std::min<uint32_t>(reorder, 16));
}

// These profiles put chroma format, bit depths and scaling lists right after the SPS id. A wrong
// answer here would misread every later field.
bool spsIsHighProfile(int profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

// `payload` starts after the one-byte unit header. Overruns are checked once before the VUI, since
// each loop on the way is bounded by a checked count.
std::optional<H264Sps> parseH264Sps(const uint8_t* payload, size_t size) {
    if (payload == nullptr || size < 3) return std::nullopt;
    H264BitReader r(payload, size);
    H264Sps sps;
    sps.profileIdc = static_cast<int32_t>(r.bits(8));
    sps.constraintFlags = static_cast<int32_t>(r.bits(8));
    sps.levelIdc = static_cast<int32_t>(r.bits(8));
    sps.spsId = r.ue();
    // The id later indexes the store's slot array, so it is bounded here.
    if (sps.spsId >= H264ParameterSets::kMaxSps) return std::nullopt;
    if (spsIsHighProfile(sps.profileIdc)) {
        const uint32_t chroma = r.ue();
        if (chroma > 3) return std::nullopt;
        sps.chromaFormatIdc = static_cast<int32_t>(chroma);
        if (chroma == 3) r.flag();
        const uint32_t luma = r.ue();
        const uint32_t chromaDepth = r.ue();
        if (luma > 6 || chromaDepth > 6) return std::nullopt;
        sps.bitDepthLuma = static_cast<int32_t>(luma) + 8;
        sps.bitDepthChroma = static_cast<int32_t>(chromaDepth) + 8;
        r.flag();
        if (r.flag()) {
            // 4:4:4 has four more 8x8 lists than the other formats. The first six lists have 16
            // entries and the rest 64.
            const int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (r.flag() && !spsScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }
    const uint32_t frameNumBits = r.ue();
    if (frameNumBits > 12) return std::nullopt;
    // The stream stores the width minus 4, so 0 means 4 bits.
    sps.log2MaxFrameNum = static_cast<int32_t>(frameNumBits) + 4;
    const uint32_t pocType = r.ue();
    if (pocType > 2) return std::nullopt;
    sps.pocType = static_cast<int32_t>(pocType);
    if (pocType == 0) {
        const uint32_t lsbBits = r.ue();
        if (lsbBits > 12) return std::nullopt;
        sps.log2MaxPocLsb = static_cast<int32_t>(lsbBits) + 4;
    } else if (pocType == 1) {
        sps.deltaPicOrderAlwaysZeroFlag = r.flag();
        const int64_t nonRef = r.se();
        const int64_t topToBottom = r.se();
        const uint32_t cycle = r.ue();
        constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
        // se() can return values beyond 32 bits, so the range is tested before the casts. The
        // cycle limit bounds the loop that fills offsetForRefFrame.
        if (nonRef < -kLimit || nonRef > kLimit || topToBottom < -kLimit || topToBottom > kLimit || cycle > 255)
            return std::nullopt;
        sps.offsetForNonRefPic = static_cast<int32_t>(nonRef);
        sps.offsetForTopToBottomField = static_cast<int32_t>(topToBottom);
        sps.pocCycleLength = static_cast<int32_t>(cycle);
        for (uint32_t i = 0; i < cycle; ++i) {
            const int64_t offset = r.se();
            if (offset < std::numeric_limits<int16_t>::min() || offset > std::numeric_limits<int16_t>::max())
                return std::nullopt;
            sps.offsetForRefFrame[i] = static_cast<int16_t>(offset);
        }
    }
    const uint32_t refs = r.ue();
    if (refs > 16) return std::nullopt;
    sps.numRefFrames = static_cast<int32_t>(refs);
    r.flag();
    const uint32_t mbWidth = r.ue() + 1;
    const uint32_t mbHeight = r.ue() + 1;
    // 16384 samples on a side is far beyond any level.
    if (mbWidth == 0 || mbHeight == 0 || mbWidth > 1024 || mbHeight > 1024) return std::nullopt;
    sps.mbWidth = static_cast<int32_t>(mbWidth);
    sps.mbHeight = static_cast<int32_t>(mbHeight);
    sps.frameMbsOnlyFlag = r.flag();
    if (!sps.frameMbsOnlyFlag) r.flag();
    sps.direct8x8InferenceFlag = r.flag();
    if (r.flag()) {
        const uint32_t left = r.ue();
        const uint32_t right = r.ue();
        const uint32_t top = r.ue();
        const uint32_t bottom = r.ue();
        // Bounds each crop before the cast to a signed type; 8192 pairs equal the 16384-sample
        // side limit. A crop larger than the picture still passes, and width() or height() then
        // gives 0.
        if (left > 8192 || right > 8192 || top > 8192 || bottom > 8192) return std::nullopt;
        sps.cropLeft = static_cast<int32_t>(left);
        sps.cropRight = static_cast<int32_t>(right);
        sps.cropTop = static_cast<int32_t>(top);
        sps.cropBottom = static_cast<int32_t>(bottom);
    }
    // Everything needed has been read by now, so an overrun rejects the SPS here, while one inside
    // the VUI does not.
    if (r.bad()) return std::nullopt;
    if (r.flag()) spsVui(r, sps);
    return sps;
}

// Stops after the fourth field; later PPS content is neither read nor checked.
std::optional<H264Pps> parseH264Pps(const uint8_t* payload, size_t size) {
    if (payload == nullptr || size < 1) return std::nullopt;
    H264BitReader r(payload, size);
    H264Pps pps;
    pps.ppsId = r.ue();
    pps.spsId = r.ue();
    r.flag();
    pps.bottomFieldPicOrderInFramePresentFlag = r.flag();
    if (r.bad() || pps.ppsId >= H264ParameterSets::kMaxPps || pps.spsId >= H264ParameterSets::kMaxSps)
        return std::nullopt;
    return pps;
}

// Expects the whole unit with its header byte. A refused unit leaves the stored set with that id
// as it was.
int H264ParameterSets::parseSpsUnit(const uint8_t* unit, size_t size) {
    if (unit == nullptr || size < 2 || (unit[0] & 0x1F) != 7) return -1;
    auto sps = parseH264Sps(unit + 1, size - 1);
    if (!sps) return -1;
    // Replaced in place: a handler may hold the address of the set in use.
    auto& slot = _sps[sps->spsId];
    if (slot) {
        *slot = *sps;
    } else {
        slot = std::make_unique<H264Sps>(*sps);
    }
    return 0;
}

int H264ParameterSets::parsePpsUnit(const uint8_t* unit, size_t size) {
    if (unit == nullptr || size < 2 || (unit[0] & 0x1F) != 8) return -1;
    auto pps = parseH264Pps(unit + 1, size - 1);
    // Refuses a PPS whose SPS is not stored yet, which makes the order of units matter.
    if (!pps || !_sps[pps->spsId]) return -1;
    auto& slot = _pps[pps->ppsId];
    if (slot) {
        *slot = *pps;
    } else {
        slot = std::make_unique<H264Pps>(*pps);
    }
    return 0;
}

int H264ParameterSets::parseRecord(const uint8_t* data, size_t size, int* nalLengthSize) {
    if (data == nullptr || size < 1) return -1;
    // The first byte tells the forms apart: a record starts with version 1, a start code with 0.
    if (data[0] == 1) {
        auto record = readAvcC(data, size);
        if (!record) return -1;
        // Results of single units are dropped, so one bad set does not lose the others. All SPS
        // units go first because parsePpsUnit looks them up.
        for (auto unit : record->sps) parseSpsUnit(unit.data(), unit.size());
        for (auto unit : record->pps) parsePpsUnit(unit.data(), unit.size());
        if (nalLengthSize != nullptr) *nalLengthSize = record->nalLengthSize;
    } else {
        if (!startsWithStartCode(data, size)) return -1;
        forEachAnnexBUnit(data, size, [this](const uint8_t* unit, size_t length) {
            if ((unit[0] & 0x1F) == 7) parseSpsUnit(unit, length);
            if ((unit[0] & 0x1F) == 8) parsePpsUnit(unit, length);
        });
        // Annex B has no length field; 4 matches what annexBToLengthPrefixed produces.
        if (nalLengthSize != nullptr) *nalLengthSize = 4;
    }
    return firstSps() != nullptr ? 0 : -1;
}

// Returns the filled slot with the lowest id, not the set that arrived first, or null when there
// is none. The store keeps ownership.
const H264Sps* H264ParameterSets::firstSps() const {
    for (const auto& sps : _sps) {
        if (sps) return sps.get();
    }
    return nullptr;
}

}  // namespace d2
