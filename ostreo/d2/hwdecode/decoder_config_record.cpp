/*
 * Converts between the two framings of H.264 and HEVC data, start codes and length prefixes, and
 * builds or reads the configuration records that decoders are opened with. The Annex B walk is the
 * shared base: the stream converter and both record writers pass it a callback that collects
 * units. The writers gather parameter sets as views into the input, check every count and length
 * against its field width, and then emit bytes, so a refused input leaves the output empty.
 * Descriptive fields such as bit depth come from parsing the first SPS.
 */
#include "ostreo/d2/hwdecode/decoder_config_record.h"

#include <array>

#include "ostreo/d2/hwdecode/h264_parameter_sets.h"

namespace d2 {

namespace {

// Big-endian, and keeps just the low 16 bits; the writers refuse larger lengths and counts
// beforehand.
void recordPutU16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void recordPutU32(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Position of the next start code at or after `from`, `size` when none.
size_t recordFindStartCode(const uint8_t* data, size_t size, size_t from) {
    // Writing the bound as i + 3 <= size avoids the unsigned wrap that size - 3 would cause on
    // inputs shorter than three bytes.
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
}

}  // namespace

// Both forms are tested because the search matches three bytes: with 00 00 00 01 it would report
// position 1, not 0.
bool startsWithStartCode(const uint8_t* data, size_t size) {
    if (data == nullptr) return false;
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// Units are views into `data`, and the callback never gets an empty one, so it may read unit[0]
// unchecked. Bytes before the first start code are ignored. For 00 00 00 01 67 42 00 00 01 68 the
// first code is found at 1, giving the unit 67 42, and the next at 6, giving 68.
void forEachAnnexBUnit(const uint8_t* data, size_t size, const std::function<void(const uint8_t*, size_t)>& unit) {
    if (data == nullptr) return;
    size_t start = recordFindStartCode(data, size, 0);
    while (start < size) {
        const size_t begin = start + 3;
        const size_t next = recordFindStartCode(data, size, begin);
        size_t end = next;
        // The zero that begins a 4-byte start code, and trailing zeros, belong to no unit.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) unit(data + begin, end - begin);
        start = next;
    }
}

std::vector<uint8_t> annexBToLengthPrefixed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    // The slack covers 3-byte start codes, each of which grows by one byte when it becomes a
    // 4-byte length; beyond that the vector simply grows.
    out.reserve(size + 16);
    forEachAnnexBUnit(data, size, [&out](const uint8_t* unit, size_t length) {
        recordPutU32(out, length);
        out.insert(out.end(), unit, unit + length);
    });
    return out;
}

// Empty input gives an empty vector, not a failure. For example 00 00 02 09 10 becomes 00 00 00 02
// 09 10, and a zero length is kept as a unit without bytes.
std::optional<std::vector<uint8_t>> widenNalLengths(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size + size / 8 + 8);
    size_t pos = 0;
    while (pos < size) {
        // One or two leftover bytes cannot hold a length, so the whole buffer is refused.
        if (size - pos < 3) return std::nullopt;
        const size_t length = (size_t{data[pos]} << 16) | (size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        // Compared with the bytes left instead of adding to pos, so a large length cannot overflow
        // the test.
        if (length > size - pos) return std::nullopt;
        recordPutU32(out, length);
        out.insert(out.end(), data + pos, data + pos + length);
        pos += length;
    }
    return out;
}

std::optional<AvcCRecord> readAvcC(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 7 || data[0] != 1) return std::nullopt;
    AvcCRecord record;
    record.profile = data[1];
    record.compatibility = data[2];
    record.level = data[3];
    // The two low bits store the size minus one: 0xFF gives 4.
    record.nalLengthSize = (data[4] & 3) + 1;
    size_t pos = 5;
    // Reads `count` sets with 16-bit lengths, advancing the shared pos. It keeps pos <= size, so
    // size - pos cannot wrap. Empty sets are stepped over without being stored.
    auto readSets = [&](size_t count, std::vector<std::span<const uint8_t>>& sets) {
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) return false;
            const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            if (length > size - pos) return false;
            if (length > 0) sets.emplace_back(data + pos, length);
            pos += length;
        }
        return true;
    };
    // The low five bits are the SPS count, so 0xE1 means one. pos is advanced before the lambda
    // body runs, so reading starts at the byte after the count.
    if (!readSets(data[pos++] & 0x1F, record.sps)) return std::nullopt;
    // A record that ends after its SPS list is accepted with no PPS. Bytes behind the PPS list are
    // ignored.
    if (pos < size) {
        const size_t ppsCount = data[pos++];
        if (!readSets(ppsCount, record.pps)) return std::nullopt;
    }
    return record;
}

// `data` must not point into `out`, which is cleared before the input is read. Input that already
// starts with version byte 1 is copied without further checks.
int writeAvcC(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (data == nullptr || size < 6) return kRecordInvalidData;
    if (!startsWithStartCode(data, size)) {
        if (data[0] != 1) return kRecordInvalidData;
        out.assign(data, data + size);
        return 0;
    }
    std::vector<std::span<const uint8_t>> sps;
    std::vector<std::span<const uint8_t>> pps;
    bool tooLarge = false;
    forEachAnnexBUnit(data, size, [&](const uint8_t* unit, size_t length) {
        // Set lengths are stored in 16 bits. An oversized unit of any type rejects the whole
        // input.
        if (length > 0xFFFF) {
            tooLarge = true;
            return;
        }
        const int type = unit[0] & 0x1F;
        if (type == 7) sps.emplace_back(unit, length);
        if (type == 8) pps.emplace_back(unit, length);
    });
    // The SPS count has five bits and the PPS count eight, hence 31 and 255. The first SPS needs
    // four bytes because its bytes 1 to 3 are copied into the header.
    if (tooLarge || sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255 || sps[0].size() < 4)
        return kRecordInvalidData;
    const int profile = sps[0][1];
    out.push_back(1);
    out.push_back(sps[0][1]);
    out.push_back(sps[0][2]);
    out.push_back(sps[0][3]);
    // Six reserved one bits and a length size of 4 stored as 3, matching the prefixes
    // annexBToLengthPrefixed writes.
    out.push_back(0xFF);
    // Three reserved one bits above the count: two sets give 0xE2.
    out.push_back(static_cast<uint8_t>(0xE0 | sps.size()));
    for (auto unit : sps) {
        recordPutU16(out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.push_back(static_cast<uint8_t>(pps.size()));
    for (auto unit : pps) {
        recordPutU16(out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    // Other profiles carry four more bytes for chroma format, bit depths and extension count. If
    // the SPS does not parse, 4:2:0 at 8 bits is assumed instead of failing. With 4:2:0 and 10-bit
    // luma the first two bytes are 0xFD and 0xFA.
    if (profile != 66 && profile != 77 && profile != 88) {
        const auto parsed = parseH264Sps(sps[0].data() + 1, sps[0].size() - 1);
        const int chroma = parsed ? parsed->chromaFormatIdc : 1;
        const int luma = parsed ? parsed->bitDepthLuma : 8;
        const int chromaDepth = parsed ? parsed->bitDepthChroma : 8;
        out.push_back(static_cast<uint8_t>(0xFC | chroma));
        out.push_back(static_cast<uint8_t>(0xF8 | (luma - 8)));
        out.push_back(static_cast<uint8_t>(0xF8 | (chromaDepth - 8)));
        out.push_back(0);
    }
    return 0;
}

namespace {

// The SPS values the hvcC header repeats; the defaults describe a single-layer 4:2:0 8-bit stream.
struct HevcSpsSummary {
    std::array<uint8_t, 12> profileTierLevel{};
    int maxSubLayers = 1;
    bool temporalIdNested = false;
    int chromaFormat = 1;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
};

std::optional<HevcSpsSummary> hevcSummarise(std::span<const uint8_t> unit) {
    if (unit.size() < 3) return std::nullopt;
    // Skips the two-byte HEVC unit header. The H.264 reader fits because both codecs escape zero
    // runs with the same 03 byte, so the profile bytes come out unescaped.
    H264BitReader r(unit.data() + 2, unit.size() - 2);
    HevcSpsSummary s;
    r.bits(4);
    s.maxSubLayers = static_cast<int>(r.bits(3)) + 1;
    s.temporalIdNested = r.flag();
    for (auto& b : s.profileTierLevel) b = static_cast<uint8_t>(r.bits(8));
    // The profile bytes have no usable default, so a unit that ends inside them is refused.
    if (r.bad()) return std::nullopt;
    const int sub = s.maxSubLayers - 1;
    std::array<bool, 8> profilePresent{};
    std::array<bool, 8> levelPresent{};
    for (int i = 0; i < sub; ++i) {
        profilePresent[i] = r.flag();
        levelPresent[i] = r.flag();
    }
    // When sub-layers exist, their flag pairs are padded to eight pairs. With sub = 2, four flag
    // bits were read and 12 more are skipped.
    if (sub > 0) r.skip(2 * (8 - sub));
    for (int i = 0; i < sub; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    // The values read and dropped from here on are needed to reach the bit depths; leaving one out
    // would shift all later fields.
    r.ue();
    const uint32_t chroma = r.ue();
    if (chroma == 3) r.flag();
    r.ue();
    r.ue();
    if (r.flag()) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    const uint32_t luma = r.ue();
    const uint32_t chromaDepth = r.ue();
    // Fields past the profile only fill descriptive bytes: keep defaults when unreadable.
    if (!r.bad() && chroma <= 3 && luma <= 8 && chromaDepth <= 8) {
        s.chromaFormat = static_cast<int>(chroma);
        s.bitDepthLuma = static_cast<int>(luma) + 8;
        s.bitDepthChroma = static_cast<int>(chromaDepth) + 8;
    }
    return s;
}

}  // namespace

int writeHvcC(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (data == nullptr || size < 6) return kRecordInvalidData;
    if (!startsWithStartCode(data, size)) {
        if (data[0] != 1) return kRecordInvalidData;
        out.assign(data, data + size);
        return 0;
    }
    // VPS, SPS, PPS in that order, as the record lists them.
    std::array<std::vector<std::span<const uint8_t>>, 3> sets;
    bool tooLarge = false;
    forEachAnnexBUnit(data, size, [&](const uint8_t* unit, size_t length) {
        // Shorter units cannot hold the two-byte header and are ignored.
        if (length < 2) return;
        if (length > 0xFFFF) {
            tooLarge = true;
            return;
        }
        // The type sits in six bits above the lowest bit of the first byte: 0x42 gives 33, an SPS,
        // which lands in sets[1].
        const int type = (unit[0] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) sets[static_cast<size_t>(type - 32)].emplace_back(unit, length);
    });
    if (tooLarge || sets[0].empty() || sets[1].empty() || sets[2].empty()) return kRecordInvalidData;
    for (const auto& list : sets) {
        if (list.size() > 0xFFFF) return kRecordInvalidData;
    }
    const auto summary = hevcSummarise(sets[1][0]);
    if (!summary) return kRecordInvalidData;
    out.push_back(1);
    out.insert(out.end(), summary->profileTierLevel.begin(), summary->profileTierLevel.end());
    recordPutU16(out, 0xF000);
    out.push_back(0xFC);
    out.push_back(static_cast<uint8_t>(0xFC | summary->chromaFormat));
    out.push_back(static_cast<uint8_t>(0xF8 | (summary->bitDepthLuma - 8)));
    out.push_back(static_cast<uint8_t>(0xF8 | (summary->bitDepthChroma - 8)));
    recordPutU16(out, 0);
    // One nested layer gives 8 | 4 | 3 = 0x0F; the low 3 again stands for 4-byte lengths.
    out.push_back(static_cast<uint8_t>((summary->maxSubLayers << 3) | (summary->temporalIdNested ? 4 : 0) | 3));
    out.push_back(3);
    for (size_t i = 0; i < sets.size(); ++i) {
        // The top bit marks each array as complete, and the index restores the unit type: i = 1
        // gives 0xA1.
        out.push_back(static_cast<uint8_t>(0x80 | (32 + i)));
        recordPutU16(out, sets[i].size());
        for (auto unit : sets[i]) {
            recordPutU16(out, unit.size());
            out.insert(out.end(), unit.begin(), unit.end());
        }
    }
    return 0;
}

}  // namespace d2
