#pragma once

// A point in time with the UTC offset it is shown in, covering the year-1
// zero time, and the texts the engine stores and logs. Time is a plain value
// (whole seconds kept apart from nanoseconds, so any year of the texts fits);
// parsing refuses what it cannot read, as an error text. Any thread.
//
//   database  "2006-01-02 15:04:05.999999999-07:00"  (fraction trimmed)
//   RFC 3339  "2006-01-02T15:04:05-07:00"            ("Z" for UTC)
//   nanos     "2006-01-02T15:04:05.999999999Z"       (fraction trimmed)
//   millis    "2006-01-02T15:04:05.000Z"             (always 3 digits)

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sylvane/common/runtime/clock.h"

namespace sylvane::runtime {

struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC.
  Time() = default;

  static Time FromSys(SysTime t);                                 // in UTC
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);  // in UTC
  static Time FromUnixNano(std::int64_t ns);                      // in UTC
  // Fields out of range give an error text.
  static std::expected<Time, std::string> FromCivil(const CivilTime& c);
  // The clock's wall time in the local zone.
  static Time Now(const Clock& clock);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch in 64 bits; out of range wraps (the
  // zero time gives -6795364578871345152, the form older rows hold).
  std::int64_t UnixNano() const;
  std::int64_t UnixMilli() const;
  SysTime ToSys() const;
  int OffsetSeconds() const { return offset_; }

  Time UTC() const { return In(0); }
  // The local zone's offset at this instant.
  Time Local() const;
  Time In(int offset_seconds) const;
  CivilTime Civil() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  // Same instant, whatever the offset.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Orders by instant.
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  // Same instant and same offset.
  bool operator==(const Time& o) const = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

std::string FormatDbTime(const Time& t);
// Also takes "T" for the blank and "Z" for "+00:00".
std::expected<Time, std::string> ParseDbTime(std::string_view text);

std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
std::string FormatRFC3339Milli(const Time& t);
// Any number of fraction digits up to 9.
std::expected<Time, std::string> ParseRFC3339(std::string_view text);

}  // namespace sylvane::runtime
