#pragma once

// Decoder configuration records and NAL framing for the hardware decode
// path: splitting Annex B byte streams, rewriting them with 4-byte length
// prefixes, widening 3-byte lengths, reading an avcC record and writing avcC
// and hvcC records from Annex B parameter sets. Stateless and callable from
// any thread; every walk is bounded by its input, and malformed input gives
// an error or an empty result, never a read past the end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace d2 {

// FFmpeg's invalid-data error, the answer of the writers for unusable input.
inline constexpr int kRecordInvalidData = -1094995529;

// Whether the data begins with 00 00 01 or 00 00 00 01.
bool startsWithStartCode(const uint8_t* data, size_t size);

// Calls `unit` for every NAL unit between start codes, trailing zero bytes
// trimmed; empty units are skipped.
void forEachAnnexBUnit(const uint8_t* data, size_t size, const std::function<void(const uint8_t*, size_t)>& unit);

// Annex B to units with 4-byte big-endian lengths; empty when no unit.
std::vector<uint8_t> annexBToLengthPrefixed(const uint8_t* data, size_t size);

// Units with 3-byte lengths rewritten with 4-byte lengths; nothing when a
// length runs past the end.
std::optional<std::vector<uint8_t>> widenNalLengths(const uint8_t* data, size_t size);

struct AvcCRecord {
    int profile = 0;
    int compatibility = 0;
    int level = 0;
    int nalLengthSize = 4;
    std::vector<std::span<const uint8_t>> sps;  // whole units, header byte first
    std::vector<std::span<const uint8_t>> pps;
};

// Views into `data`, which must outlive the result.
std::optional<AvcCRecord> readAvcC(const uint8_t* data, size_t size);

// An avcC record from Annex B parameter sets (data already in record form is
// copied); 0 or kRecordInvalidData.
int writeAvcC(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// An hvcC record from Annex B VPS, SPS and PPS (a record is copied).
int writeHvcC(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace d2
