#pragma once

// How the transfer records' own field types are stored: times as the
// engine's database text in UTC (the zero time point as the year-1 zero
// time, which sorts first), and a part's completion flag. Pure functions;
// any thread.

#include <atomic>

#include "sylvane/common/idgenerator/sequence_id_codec.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::datatransfer::dao {

// The stored text of a time; conditions on time columns bind this.
std::string TimeText(runtime::SysTime t);
// Reads a stored time text; false when it is not one.
bool ParseTimeText(const std::string& text, runtime::SysTime& out);

}  // namespace sylvane::datatransfer::dao

namespace sylvane::sqlite {

template <>
struct Codec<runtime::SysTime> {
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kStampable = false;
  static Value Encode(const runtime::SysTime& t) { return datatransfer::dao::TimeText(t); }
  static bool Decode(const Value& v, runtime::SysTime& out) {
    if (std::holds_alternative<std::monostate>(v)) return out = runtime::SysTime{}, true;
    const auto* s = std::get_if<std::string>(&v);
    return s && datatransfer::dao::ParseTimeText(*s, out);
  }
  static bool IsZero(const runtime::SysTime& t) { return t == runtime::SysTime{}; }
  static void SetNow(runtime::SysTime&, TimePoint) {}
};

template <>
struct Codec<std::atomic<bool>> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static constexpr bool kStampable = false;
  static Value Encode(const std::atomic<bool>& v) { return Codec<bool>::Encode(v.load()); }
  static bool Decode(const Value& v, std::atomic<bool>& out) {
    bool b = false;
    if (!Codec<bool>::Decode(v, b)) return false;
    out.store(b);
    return true;
  }
  static bool IsZero(const std::atomic<bool>& v) { return !v.load(); }
  static void SetNow(std::atomic<bool>&, TimePoint) {}
};

}  // namespace sylvane::sqlite
