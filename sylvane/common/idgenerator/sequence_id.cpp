/*
 * Converts sequence ids to text and to and from a 16-byte blob, both directions using one pair of
 * big-endian helpers, so they must change together.
 */
#include "sylvane/common/idgenerator/sequence_id.h"

#include <fmt/format.h>

namespace sylvane::idgenerator {

namespace {
// Fills from the last byte backwards: 258 puts 2 in out[7], 1 in out[6] and zeros in the rest.
void PutBigEndian(std::uint64_t v, std::uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}
std::uint64_t GetBigEndian(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

std::string SequenceID::String() const { return fmt::format("{}-{}", Epoch, Num); }

std::array<std::uint8_t, SequenceID::kStoredSize> SequenceID::Serialize() const {
  std::array<std::uint8_t, kStoredSize> out{};
  PutBigEndian(Epoch, out.data());
  PutBigEndian(Num, out.data() + 8);
  return out;
}

std::string SequenceID::Value() const {
  auto bytes = Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

::sylvane::clienterror::Error SequenceID::Deserialize(std::string_view bytes) {
  if (bytes.size() != kStoredSize) return ErrInvalidBytes;
  // The bytes are read as unsigned because a signed char of 0x80 or above would be sign-extended
  // in GetBigEndian and overwrite the higher bits.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Epoch = GetBigEndian(p);
  Num = GetBigEndian(p + 8);
  return {};
}

::sylvane::clienterror::Error SequenceID::Scan(const ::sylvane::sqlite::Value& stored) {
  const auto* blob = std::get_if<::sylvane::sqlite::Blob>(&stored);
  if (!blob) return ErrInvalidValueType;
  return Deserialize(blob->bytes);
}

}  // namespace sylvane::idgenerator
