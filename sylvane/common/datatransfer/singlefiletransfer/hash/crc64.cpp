#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"

#include <isa-l/crc64.h>

#include <array>

namespace sylvane::datatransfer::hash {

std::uint64_t Crc64Update(std::uint64_t crc, std::span<const std::byte> data) {
  // The library inverts on entry and exit, so its seed is the previous value.
  return crc64_ecma_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

namespace {

using Gf2Matrix = std::array<std::uint64_t, 64>;

std::uint64_t Gf2Times(const Gf2Matrix& mat, std::uint64_t vec) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; vec != 0; ++i, vec >>= 1) {
    if (vec & 1) sum ^= mat[i];
  }
  return sum;
}

void Gf2Square(Gf2Matrix& square, const Gf2Matrix& mat) {
  for (std::size_t n = 0; n < 64; ++n) square[n] = Gf2Times(mat, mat[n]);
}

}  // namespace

std::uint64_t CRC64Combine(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  if (len2 == 0) return crc1;
  Gf2Matrix even{};
  Gf2Matrix odd{};
  // The operator for one zero bit.
  odd[0] = kCrc64Poly;
  std::uint64_t row = 1;
  for (std::size_t n = 1; n < 64; ++n, row <<= 1) odd[n] = row;
  Gf2Square(even, odd);  // two zero bits
  Gf2Square(odd, even);  // four zero bits
  // Apply len2 zero bytes to crc1, one bit of len2 per squaring.
  for (;;) {
    Gf2Square(even, odd);
    if (len2 & 1) crc1 = Gf2Times(even, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
    Gf2Square(odd, even);
    if (len2 & 1) crc1 = Gf2Times(odd, crc1);
    len2 >>= 1;
    if (len2 == 0) break;
  }
  return crc1 ^ crc2;
}

}  // namespace sylvane::datatransfer::hash
