#pragma once

// The (epoch, number) id handed out by the id generators, with its text form
// and its 16-byte big-endian stored form (byte order equals id order). A plain
// value type: no shared state, any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/sqlite/value.h"

namespace sylvane::idgenerator {

inline const ::sylvane::clienterror::Code ErrIDGeneratorNotFound{"IDGeneratorNotFound"};
inline const ::sylvane::clienterror::Code ErrEpochIncCondConflict{"EpochIncreaseConditionConflict"};
SYLVANE_ERROR_CODE(ErrInvalidBytes);
SYLVANE_ERROR_CODE(ErrInvalidValueType);

// An epoch and a number, ordered by epoch then number. The stored form is
// 16 bytes, both halves big-endian, so byte order of stored ids equals id
// order (the event queues read events ordered by the blob).
struct SequenceID {
  std::uint64_t Epoch = 0;
  std::uint64_t Num = 0;

  static constexpr std::size_t kStoredSize = 16;

  bool LargerThan(const SequenceID& other) const {
    return Epoch > other.Epoch || (Epoch == other.Epoch && Num > other.Num);
  }
  bool LessThan(const SequenceID& other) const {
    return Epoch < other.Epoch || (Epoch == other.Epoch && Num < other.Num);
  }
  bool Equal(const SequenceID& other) const { return Epoch == other.Epoch && Num == other.Num; }

  friend bool operator==(const SequenceID&, const SequenceID&) = default;
  friend std::strong_ordering operator<=>(const SequenceID& a, const SequenceID& b) {
    if (auto c = a.Epoch <=> b.Epoch; c != 0) return c;
    return a.Num <=> b.Num;
  }

  // "epoch-num", e.g. "3-17".
  std::string String() const;

  // The 16-byte stored form.
  std::array<std::uint8_t, kStoredSize> Serialize() const;
  // The stored form as a byte string; never fails.
  std::string Value() const;

  // Sets both fields from a 16-byte stored form; any other length gives
  // ErrInvalidBytes and leaves the id unchanged.
  ::sylvane::clienterror::Error Deserialize(std::string_view bytes);
  // Reads a stored column value: a blob (ErrInvalidValueType otherwise, a
  // null included) of 16 bytes (ErrInvalidBytes otherwise).
  ::sylvane::clienterror::Error Scan(const ::sylvane::sqlite::Value& stored);
};

}  // namespace sylvane::idgenerator
