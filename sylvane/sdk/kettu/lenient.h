#pragma once

// Lenient decoders of the basic kinds: answers of the drive API do not always
// carry the JSON type a record declares (a size as text, a flag as "true",
// a count as null). Each decoder takes one JSON value and gives the value or
// a failure with an operation name and a message, which record decoding turns
// into a decode error naming the field. Pure functions, any thread.
//
//   text   <- text as is; number: its literal; null: ""; bool: "true"/"false"
//   bool   <- text "true"/"false"/"" (any case); integer number: != 0; null: false
//   float  <- number; text read as a number ("" is 0); null: 0; bool: 1/0
//   ints   <- text, number literal, null "0", bool "1"/"0"; a text with a
//             fraction or exponent is read as a float, range-checked and
//             truncated toward zero, otherwise read as an integer of the width

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sylvane/sdk/kettu/json.h"

namespace sylvane::sdk::kettu {

struct DecodeFailure {
  std::string operation;
  std::string message;
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// One JSON value as a parser hands it out, without a DOM: its kind, the
// text of a string or the literal of a number, and a bool's value. Lists
// and objects carry no text.
struct JsonScalar {
  Json::Kind kind = Json::Kind::kNull;
  std::string_view text;
  bool b = false;
  static JsonScalar Of(const Json& v);
};

// The integer kinds; kInt and kUint are the 64-bit default-width kinds.
enum class IntKind : std::uint8_t { kInt, kUint, kInt8, kUint8, kInt16, kUint16, kInt32, kUint32, kInt64, kUint64 };

Decoded<std::string> FuzzyString(const Json& value);
Decoded<bool> FuzzyBool(const Json& value);
Decoded<float> FuzzyFloat32(const Json& value);
Decoded<double> FuzzyFloat64(const Json& value);
// Signed kinds (kInt, kInt8 ... kInt64); the result fits the kind.
Decoded<std::int64_t> FuzzySigned(const Json& value, IntKind kind);
// Unsigned kinds (kUint, kUint8 ... kUint64); the result fits the kind.
Decoded<std::uint64_t> FuzzyUnsigned(const Json& value, IntKind kind);

// The same on a parser's value.
Decoded<std::string> FuzzyString(const JsonScalar& value);
Decoded<bool> FuzzyBool(const JsonScalar& value);
Decoded<float> FuzzyFloat32(const JsonScalar& value);
Decoded<double> FuzzyFloat64(const JsonScalar& value);
Decoded<std::int64_t> FuzzySigned(const JsonScalar& value, IntKind kind);
Decoded<std::uint64_t> FuzzyUnsigned(const JsonScalar& value, IntKind kind);

}  // namespace sylvane::sdk::kettu
