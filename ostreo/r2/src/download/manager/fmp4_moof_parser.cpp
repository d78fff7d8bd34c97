#include "ostreo/r2/src/download/manager/fmp4_moof_parser.h"

#include <cstdint>
#include <cstring>

#include "ostreo/turbo/log.h"

namespace dl {

namespace {

constexpr uint32_t kTfhdBaseDataOffsetPresent = 0x000001;
constexpr uint32_t kTrunDataOffsetPresent = 0x000001;
constexpr uint32_t kTrunFirstSampleFlagsPresent = 0x000004;
constexpr uint32_t kTrunSampleDurationPresent = 0x000100;
constexpr uint32_t kTrunSampleSizePresent = 0x000200;
constexpr uint32_t kTrunSampleFlagsPresent = 0x000400;
constexpr uint32_t kTrunSampleCompositionOffsetPresent = 0x000800;
// A sample is a sync sample when it neither depends on others nor is marked
// non-sync.
constexpr uint32_t kSampleDependsOnOthers = 0x01000000;
constexpr uint32_t kSampleIsNonSync = 0x00010000;

uint32_t moofReadU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t moofReadU64(const uint8_t* p) {
    return (static_cast<uint64_t>(moofReadU32(p)) << 32) | static_cast<uint64_t>(moofReadU32(p + 4));
}

bool moofIsSync(uint32_t sampleFlags) { return (sampleFlags & (kSampleDependsOnOthers | kSampleIsNonSync)) == 0; }

// Index just past the first occurrence of the four type bytes at or after
// from, looking at every index below len - 4; -1 when there is none.
int moofFindType(const uint8_t* buf, int from, int len, const char* type) {
    for (int i = from; i < len - 4; ++i) {
        if (std::memcmp(buf + i, type, 4) == 0) return i + 4;
    }
    return -1;
}

}  // namespace

int64_t DLMoofParser::firstKeyFrameEndOf(const std::vector<uint8_t>& data, int64_t moofPosition) {
    // Preview samples are far below 2 GiB; a larger buffer is no moof.
    if (data.size() > static_cast<size_t>(INT32_MAX)) return -1;
    DLMoofParser parser;
    parser.setMoofPosition(moofPosition);
    parser.parse(data.data(), static_cast<int>(data.size()));
    return parser.getFirstKeyFrameEndPos();
}

void DLMoofParser::parse(const uint8_t* buf, int len) {
    if (buf == nullptr || len < 9 || std::memcmp(buf + 4, "moof", 4) != 0 || len < 13) return;
    int pos = moofFindType(buf, 8, len, "traf");
    if (pos < 0) return;
    pos = moofFindType(buf, pos, len, "tfhd");
    if (pos < 0) return;
    parseTfhdBox(buf, pos, len);
    pos = moofFindType(buf, pos, len, "trun");
    if (pos < 0) return;
    parseTrunBox(buf, pos, len);
}

void DLMoofParser::parseTfhdBox(const uint8_t* buf, int& pos, int len) {
    if (len - pos < 8) {
        VLOGD("parse error");
        return;
    }
    const bool hasBaseDataOffset = (buf[pos + 3] & kTfhdBaseDataOffsetPresent) != 0;
    pos += 8;  // version, flags, track_ID
    if (!hasBaseDataOffset) {
        _baseDataOffset = _moofPosition;
        return;
    }
    if (len - pos < 8) {
        VLOGD("parse error");
        return;
    }
    // Kept as the file states it; an offset beyond the int64 range is caught
    // where it is added below.
    _baseDataOffset = static_cast<int64_t>(moofReadU64(buf + pos));
    pos += 8;
}

void DLMoofParser::parseTrunBox(const uint8_t* buf, int& pos, int len) {
    if (len - pos < 8) {
        VLOGD("parse error");
        return;
    }
    const uint32_t flags = moofReadU32(buf + pos) & 0x00ffffff;
    const uint32_t sampleCount = moofReadU32(buf + pos + 4);
    pos += 8;

    int64_t dataOffset = 0;
    if (flags & kTrunDataOffsetPresent) {
        if (len - pos < 4) {
            VLOGD("parse error");
            return;
        }
        // A signed field in the file format: an offset may point before the
        // base, and reading it unsigned would put the end 4 GiB off.
        dataOffset = static_cast<int32_t>(moofReadU32(buf + pos));
        pos += 4;
    }
    bool firstIsSync = false;
    if (flags & kTrunFirstSampleFlagsPresent) {
        if (len - pos < 4) {
            VLOGD("parse error");
            return;
        }
        firstIsSync = moofIsSync(moofReadU32(buf + pos));
        pos += 4;
    }

    int64_t base = 0;
    if (__builtin_add_overflow(_baseDataOffset, dataOffset, &base)) {
        VLOGD("parse error");
        return;
    }
    if (sampleCount == 0) {
        _firstKeyFrameEndPos = base;
        return;
    }

    const bool hasDuration = flags & kTrunSampleDurationPresent;
    const bool hasSize = flags & kTrunSampleSizePresent;
    const bool hasFlags = flags & kTrunSampleFlagsPresent;
    const bool hasCompositionOffset = flags & kTrunSampleCompositionOffsetPresent;
    const int recordSize = 4 * (hasDuration + hasSize + hasFlags + hasCompositionOffset);

    // How many records must be read: up to the first sync sample when each
    // sample says whether it is one, only the first when the run says the
    // first is, else all of them.
    int64_t sum = 0;
    if (recordSize > 0) {
        const bool stopAtSync = hasSize && hasFlags;
        const uint32_t toRead = (hasSize && !hasFlags && firstIsSync) ? 1 : sampleCount;
        for (uint32_t i = 0; i < toRead; ++i) {
            if (len - pos < recordSize) {
                VLOGD("parse error");
                return;
            }
            int field = pos + (hasDuration ? 4 : 0);
            uint32_t size = 0;
            if (hasSize) {
                size = moofReadU32(buf + field);
                field += 4;
            }
            const uint32_t sampleFlags = hasFlags ? moofReadU32(buf + field) : 0;
            pos += recordSize;
            sum += size;  // at most len / 4 sizes below 2^32: no overflow
            if (stopAtSync && moofIsSync(sampleFlags)) break;
        }
    }

    int64_t end = base;
    if (sum >= 1 && __builtin_add_overflow(base, sum, &end)) {
        VLOGD("parse error");
        return;
    }
    _firstKeyFrameEndPos = end;
}

}  // namespace dl
