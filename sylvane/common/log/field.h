#pragma once

// Typed key/value fields of log records and the loose arguments of the "v"
// operations. Fields are plain values, built on the caller's thread and
// encoded when the record is written; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::log {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Field {
 public:
  enum class Kind : std::uint8_t {
    kSkip,  // writes nothing
    kString,
    kBool,
    kInt64,
    kUint64,
    kFloat64,
    kDuration,  // nanoseconds in `i`
    kTime,      // nanoseconds since the epoch in `i`
    kNull,
    kRawJson,  // `text` is already valid JSON
    kError,    // `err` under the key, its verbose form under key + "Verbose"
  };

  Field() = default;
  Field(std::string key, Kind kind) : key(std::move(key)), kind(kind) {}

  std::string key;
  Kind kind = Kind::kSkip;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string text;
  clienterror::Error err;
};

Field Skip();
Field String(std::string key, std::string value);
Field Strings(std::string key, const std::vector<std::string>& values);
Field ByteString(std::string key, std::string_view bytes);
Field Bool(std::string key, bool value);
Field Boolp(std::string key, const bool* value);
Field Int32(std::string key, std::int32_t value);
Field Int64(std::string key, std::int64_t value);
Field Int64p(std::string key, const std::int64_t* value);
Field Uint8(std::string key, std::uint8_t value);
Field Uint16(std::string key, std::uint16_t value);
Field Uint32(std::string key, std::uint32_t value);
Field Uint32p(std::string key, const std::uint32_t* value);
Field Uint64(std::string key, std::uint64_t value);
Field Uint64p(std::string key, const std::uint64_t* value);
Field Float64(std::string key, double value);
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Time(std::string key, TimePoint value);
// Any JSON value, written as it encodes.
Field Reflect(std::string key, const nlohmann::json& value);
// A field of the kind that suits the value (text, number, flag, duration,
// error, list of text; an object with a text form of its own writes that).
Field Any(std::string key, const clienterror::Value& value);
inline Field Any(std::string key, TimePoint value) { return Time(std::move(key), value); }
// The error's text under `key` and, when its verbose form differs, that form
// under key + "Verbose". Skip when the error is empty.
Field NamedError(std::string key, clienterror::Error err);
// NamedError under "error".
Field Error(clienterror::Error err);
// The calling thread's stack, starting `skip` frames above the caller.
Field StackSkip(std::string key, int skip);
Field Stack(std::string key);

// A loose argument of the v operations: a ready-made field, or a key or
// value of any kind.
class Arg {
 public:
  Arg(Field f) : field_(std::move(f)), is_field_(true) {}
  // clang-format off
  template <class T>
    requires std::is_constructible_v<clienterror::Value, T&&>
  Arg(T&& v) : value_(std::forward<T>(v)) {}
  // clang-format on
  Arg(TimePoint t) : field_(Time("", t)), is_field_(false), is_time_(true) {}

  bool IsField() const { return is_field_; }
  const Field& AsField() const { return field_; }
  // The key text when this argument is plain text, else null.
  const std::string* Key() const { return is_time_ ? nullptr : value_.AsText(); }
  // As a field under `key` (Any of the value).
  Field ToField(std::string key) const;

 private:
  Field field_;
  clienterror::Value value_;
  bool is_field_ = false;
  bool is_time_ = false;
};

}  // namespace sylvane::log
