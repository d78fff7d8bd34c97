/*
 * Converts between instants, calendar fields and text. A Time holds whole seconds since 1970 in
 * UTC, a nanosecond part from 0 to 999999999, and an offset that changes only how it reads.
 * Parsing scans the text into a CivilTime and lets FromCivil check the ranges and remove the
 * offset; formatting goes back through Civil, which adds it again. Seconds are computed in 128
 * bits and then clamped to the 64-bit range.
 */
#include "sylvane/common/runtime/timetext.h"

#include <ctime>
#include <cstdio>
#include <limits>

namespace sylvane::runtime {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSec = std::numeric_limits<std::int64_t>::min();

// Seconds beyond the 64-bit range stop at its ends: a huge time-out or a
// damaged stored value must not wrap into the past.
std::int64_t SaturateSeconds(__int128 v) {
  if (v > kMaxSec) return kMaxSec;
  if (v < kMinSec) return kMinSec;
  return static_cast<std::int64_t>(v);
}

// Rounds down where C++ division rounds towards zero: -1 / 86400 is 0, but the second before 1970
// belongs to day -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Days before the month, counted from March: March gives 2 / 5 = 0, April 155 / 5 = 31, May 308
  // / 5 = 61.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the zero to 1970. For 1970-01-01 the
  // year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 0 has doe 135080, so (135080 - 92 + 3 - 0)
  // / 365 = 369, which leads back to 1970 once the era and the January shift are added.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int DaysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::string DateTime(const CivilTime& c, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                sep, c.hour, c.minute, c.second);
  return buf;
}

// ".123" with trailing zeros (and a bare point) dropped.
std::string TrimmedFraction(int nsec) {
  // Zero must leave here: past this point at least one digit is not 0, which is what ends the
  // trimming. 120000000 gives .12.
  if (nsec == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string Offset(int off, bool z_for_utc) {
  if (off == 0 && z_for_utc) return "Z";
  const char sign = off < 0 ? '-' : '+';
  // Widened before the sign is flipped, since the lowest int has no positive counterpart. -19800
  // becomes 19800 and prints as -05:30.
  const std::int64_t a = off < 0 ? -static_cast<std::int64_t>(off) : off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                static_cast<long long>((a % 3600) / 60));
  return buf;
}

// Reads the text from left to right. A failed Digits or Lit consumes nothing and leaves its output
// alone, so callers can try alternatives in turn. The text is only viewed and must outlive the
// scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(int n, int& out) {
    if (pos_ + static_cast<std::size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Shared by both parsers, which differ only in whether a blank may stand between date and time.
// Field widths are fixed, so 2024-3-05 is refused, and a zone is required.
std::expected<Time, std::string> Parse(std::string_view text, bool blank_sep_ok) {
  auto fail = [&] { return std::unexpected("cannot parse time \"" + std::string(text) + "\""); };
  Scanner sc(text);
  CivilTime c;
  int year = 0;
  if (!sc.Digits(4, year) || !sc.Lit('-') || !sc.Digits(2, c.month) || !sc.Lit('-') || !sc.Digits(2, c.day)) {
    return fail();
  }
  c.year = year;
  if (!(sc.Lit('T') || sc.Lit('t') || (blank_sep_ok && sc.Lit(' ')))) return fail();
  if (!sc.Digits(2, c.hour) || !sc.Lit(':') || !sc.Digits(2, c.minute) || !sc.Lit(':') || !sc.Digits(2, c.second)) {
    return fail();
  }
  if (sc.Lit('.')) {
    int digits = 0;
    int ns = 0;
    int d = 0;
    while (sc.Digits(1, d)) {
      // Stopping at nine digits also keeps ns at 999999999 or less, which fits an int.
      if (++digits > 9) return fail();
      ns = ns * 10 + d;
    }
    if (digits == 0) return fail();
    // Scales the digits read up to nanoseconds: .5 is one digit, so 5 is multiplied by ten eight
    // times to 500000000.
    for (int i = digits; i < 9; ++i) ns *= 10;
    c.nanosecond = ns;
  }
  if (sc.Lit('Z') || sc.Lit('z')) {
    c.offset_seconds = 0;
  } else {
    const char sign = sc.Peek();
    if (sign != '+' && sign != '-') return fail();
    sc.Lit(sign);
    int oh = 0;
    int om = 0;
    if (!sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 23 || om > 59) return fail();
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    c.offset_seconds = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  // Text left over after the zone makes the whole input invalid.
  if (!sc.AtEnd()) return fail();
  auto t = Time::FromCivil(c);
  if (!t) return std::unexpected(t.error() + " in \"" + std::string(text) + "\"");
  return t;
}

}  // namespace

// Accepts any nsec, negative or above a second, and carries it into the seconds. FromUnix(0, -1)
// gives second -1 with 999999999 nanoseconds, which keeps the nanosecond part non-negative.
Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  t.sec_ = SaturateSeconds(static_cast<__int128>(sec) + FloorDiv(nsec, kNanosPerSec));
  const std::int64_t rem = nsec % kNanosPerSec;
  t.nsec_ = static_cast<std::int32_t>(rem < 0 ? rem + kNanosPerSec : rem);
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixNano(std::int64_t ns) { return FromUnix(0, ns); }

Time Time::FromSys(SysTime t) { return FromUnixNano(t.time_since_epoch().count()); }

std::expected<Time, std::string> Time::FromCivil(const CivilTime& c) {
  // The month is checked before the day because DaysInMonth uses it as an index into its table.
  if (c.month < 1 || c.month > 12) return std::unexpected("month out of range");
  if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) return std::unexpected("day out of range");
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) {
    return std::unexpected("time of day out of range");
  }
  if (c.nanosecond < 0 || c.nanosecond >= kNanosPerSec) return std::unexpected("fraction out of range");
  if (c.offset_seconds <= -86400 || c.offset_seconds >= 86400) return std::unexpected("offset out of range");
  // Whole 400-year eras past this many would not fit the seconds.
  constexpr std::int64_t kMaxYear = 292'277'000'000;
  if (c.year > kMaxYear || c.year < -kMaxYear) return std::unexpected("year out of range");
  Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 1970-01-01 00:00:00 at
  // +01:00 is stored as -3600.
  t.sec_ = SaturateSeconds(static_cast<__int128>(DaysFromCivil(c.year, c.month, c.day)) * 86400 + c.hour * 3600 +
                           c.minute * 60 + c.second - c.offset_seconds);
  t.nsec_ = c.nanosecond;
  t.offset_ = c.offset_seconds;
  return t;
}

Time Time::Now(const Clock& clock) { return FromSys(clock.Now()).Local(); }

std::int64_t Time::UnixNano() const {
  // Two's-complement wrap, as the stored form of out-of-range times has it.
  const std::uint64_t v =
      static_cast<std::uint64_t>(sec_) * static_cast<std::uint64_t>(kNanosPerSec) + static_cast<std::uint64_t>(nsec_);
  return static_cast<std::int64_t>(v);
}

// The nanosecond part is never negative, so this rounds down before 1970 too: second -1 with
// 500000000 gives -1000 + 500 = -500.
std::int64_t Time::UnixMilli() const { return SaturateSeconds(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000); }

SysTime Time::ToSys() const { return SysTime(Duration(UnixNano())); }

// Uses the offset that the host's time zone has at this very instant, so summer and winter times
// can differ.
Time Time::Local() const {
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(sec_);
  // localtime_r fails when the year does not fit struct tm; the time then reads as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return In(0);
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

CivilTime Time::Civil() const {
  const std::int64_t local = SaturateSeconds(static_cast<__int128>(sec_) + offset_);
  // Floor division and a remainder lifted to 0 or more must go together: second -1 at offset 0 is
  // day -1 and second 86399 of it, hence 1969-12-31 23:59:59.
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t rem = local % 86400;
  const std::int64_t sod = rem < 0 ? rem + 86400 : rem;
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod % 3600 / 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nsec_;
  c.offset_seconds = offset_;
  return c;
}

Time Time::Add(Duration d) const {
  // The fraction and the whole seconds of d are added apart, so neither sum overflows. Adding -1.5
  // s to 0.2 s: 200000000 - 500000000 carries to second -1 and 700000000, then -1 more gives
  // second -2, which is -1.3 s.
  Time t = FromUnix(sec_, static_cast<std::int64_t>(nsec_) + d.count() % kNanosPerSec);
  t.sec_ = SaturateSeconds(static_cast<__int128>(t.sec_) + d.count() / kNanosPerSec);
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  // Two 64-bit second counts can differ by more than 64 bits hold once in nanoseconds, so the sum
  // is done in 128 bits and clamped below.
  const __int128 ns = (static_cast<__int128>(sec_) - earlier.sec_) * kNanosPerSec + (nsec_ - earlier.nsec_);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<std::int64_t>(ns));
}

// Writes UTC as +00:00, not Z, and keeps the time's own offset.
std::string FormatDbTime(const Time& t) {
  const CivilTime c = t.Civil();
  return DateTime(c, ' ') + TrimmedFraction(c.nanosecond) + Offset(c.offset_seconds, false);
}

std::expected<Time, std::string> ParseDbTime(std::string_view text) { return Parse(text, true); }

std::string FormatRFC3339(const Time& t) {
  const CivilTime c = t.Civil();
  // The fraction is dropped, not rounded, so this form loses anything below a second.
  return DateTime(c, 'T') + Offset(c.offset_seconds, true);
}

std::string FormatRFC3339Nano(const Time& t) {
  const CivilTime c = t.Civil();
  return DateTime(c, 'T') + TrimmedFraction(c.nanosecond) + Offset(c.offset_seconds, true);
}

std::string FormatRFC3339Milli(const Time& t) {
  const CivilTime c = t.Civil();
  char frac[8];
  // Always three digits, cut and not rounded: 999999999 nanoseconds gives .999, so the second
  // never has to carry.
  std::snprintf(frac, sizeof frac, ".%03d", c.nanosecond / 1'000'000);
  return DateTime(c, 'T') + frac + Offset(c.offset_seconds, true);
}

std::expected<Time, std::string> ParseRFC3339(std::string_view text) { return Parse(text, false); }

}  // namespace sylvane::runtime
