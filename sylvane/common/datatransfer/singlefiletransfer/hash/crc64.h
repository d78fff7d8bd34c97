#pragma once

// CRC-64 of the transfers: the CRC-64 that xz computes (ECMA-182 polynomial
// in reflected form, initial value and final XOR all ones), travelling as
// decimal text. Crc64Update chains: feeding a run in pieces gives the value
// of the whole. CRC64Combine joins the values of two adjacent runs without
// their bytes. All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

namespace sylvane::datatransfer::hash {

inline constexpr std::uint64_t kCrc64Poly = 0xC96C5795D7870F42ULL;

// CRC of `crc`'s run followed by `data` (crc 0 starts a new run).
std::uint64_t Crc64Update(std::uint64_t crc, std::span<const std::byte> data);

// CRC of run 1 followed by run 2, from the CRC of each and run 2's length.
std::uint64_t CRC64Combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

}  // namespace sylvane::datatransfer::hash
