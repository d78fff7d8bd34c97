#include "sylvane/common/runtime/timetext.h"

#include <gtest/gtest.h>

#include <limits>

namespace sylvane::runtime {
namespace {

using namespace std::chrono_literals;

Time Civil(std::int64_t y, int mo, int d, int h, int mi, int s, int ns, int off) {
  auto t = Time::FromCivil(CivilTime{y, mo, d, h, mi, s, ns, off});
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(TimeTextTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatDbTime(zero), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixNano(), -6795364578871345152);
  auto parsed = ParseDbTime("0001-01-01 00:00:00+00:00");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
}

struct DbCase {
  Time t;
  const char* text;
};

TEST(TimeTextTest, DbFormTrimsFractionAndKeepsOffset) {
  const DbCase cases[] = {
      {Civil(2024, 3, 5, 7, 8, 9, 0, 0), "2024-03-05 07:08:09+00:00"},
      {Civil(2024, 3, 5, 7, 8, 9, 500'000'000, 0), "2024-03-05 07:08:09.5+00:00"},
      {Civil(2024, 3, 5, 7, 8, 9, 120'000'000, 3600 * 8), "2024-03-05 07:08:09.12+08:00"},
      {Civil(2024, 3, 5, 7, 8, 9, 1, -(5 * 3600 + 30 * 60)), "2024-03-05 07:08:09.000000001-05:30"},
      {Civil(1969, 12, 31, 23, 59, 59, 999'999'999, 0), "1969-12-31 23:59:59.999999999+00:00"},
      {Civil(2000, 2, 29, 0, 0, 0, 100, -3600), "2000-02-29 00:00:00.0000001-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDbTime(c.t), c.text);
    auto back = ParseDbTime(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(TimeTextTest, UtcFormOfOffsetTimeIsTheSameInstant) {
  const Time t = Civil(2024, 1, 1, 1, 30, 0, 0, 3 * 3600);
  EXPECT_EQ(FormatDbTime(t.UTC()), "2023-12-31 22:30:00+00:00");
  EXPECT_TRUE(t.UTC().Equal(t));
  EXPECT_NE(t.UTC(), t);  // the offset differs
  // Texts of UTC times order as the times do, fraction or not.
  const Time a = Time::FromUnix(1700000000);
  const Time b = a.Add(500ms);
  const Time c = a.Add(550ms);
  EXPECT_LT(FormatDbTime(a), FormatDbTime(b));
  EXPECT_LT(FormatDbTime(b), FormatDbTime(c));
}

TEST(TimeTextTest, ParseRejectsMalformedText) {
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05 07:08:09", "2024-03-05 07:08:09.+00:00", "2024-03-05 07:08:09.1234567891+00:00",
        "2024-13-05 07:08:09+00:00", "2023-02-29 07:08:09+00:00", "2024-03-05 24:08:09+00:00",
        "2024-03-05 07:08:09+0000", "2024-03-05 07:08:09+00:00 "}) {
    EXPECT_FALSE(ParseDbTime(bad)) << bad;
  }
  EXPECT_FALSE(ParseRFC3339("2024-03-05 07:08:09Z"));  // RFC 3339 wants the T
}

TEST(TimeTextTest, Rfc3339Forms) {
  const Time t = Civil(2026, 12, 15, 21, 43, 48, 123'400'000, 0);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T21:43:48Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T21:43:48.1234Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "2026-12-15T21:43:48.123Z");
  EXPECT_EQ(FormatRFC3339Milli(t.In(-7 * 3600)), "2026-12-15T14:43:48.123-07:00");
  EXPECT_EQ(FormatRFC3339Milli(Civil(2026, 1, 2, 3, 4, 5, 0, 0)), "2026-01-02T03:04:05.000Z");
  auto back = ParseRFC3339("2026-12-15T14:43:48.1234-07:00");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(t));
  EXPECT_EQ(back->OffsetSeconds(), -7 * 3600);
}

TEST(TimeTextTest, UnixConversionsBeforeAndAfterEpoch) {
  const Time before = Time::FromUnixNano(-1);
  EXPECT_EQ(before.Unix(), -1);
  EXPECT_EQ(before.Nanosecond(), 999'999'999);
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNano(1'500'000'000).UnixMilli(), 1500);
  EXPECT_EQ(Time::FromUnixNano(-1'000'000).UnixMilli(), -1);
  const SysTime now{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  EXPECT_EQ(Time::FromSys(now).ToSys(), now);
  EXPECT_EQ(Time::FromSys(now).Sub(Time::FromUnix(1'700'000'000)), 123'456'789ns);
}

// Huge stored values and time-outs stop at the ends of the 64-bit seconds
// instead of overflowing (which wrapped them into the far past).
TEST(TimeTextTest, ArithmeticAtTheEndsOfTheRangeSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Time last = Time::FromUnix(kMax, 999'999'999);
  const Time first = Time::FromUnix(kMin);
  EXPECT_EQ(Time::FromUnix(kMax, kMax).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMin, kMin).Unix(), kMin);
  EXPECT_EQ(last.Add(Duration::max()).Unix(), kMax);
  EXPECT_EQ(first.Add(Duration::min()).Unix(), kMin);
  EXPECT_FALSE(Time().Add(Duration::max()) < Time());
  EXPECT_EQ(last.Sub(first), Duration::max());
  EXPECT_EQ(first.Sub(last), Duration::min());
  EXPECT_EQ(last.UnixMilli(), kMax);
  EXPECT_EQ(first.UnixMilli(), kMin);
  // Shown in any zone, even an offset no zone has.
  for (const int off : {0, 86399, -86399, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    EXPECT_FALSE(FormatDbTime(last.In(off)).empty());
    EXPECT_FALSE(FormatRFC3339Nano(first.In(off)).empty());
  }
  EXPECT_FALSE(Time::FromCivil(CivilTime{kMax, 1, 1, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(Time::FromCivil(CivilTime{kMin, 12, 31, 23, 59, 59, 0, 0}).has_value());
  auto far = Time::FromCivil(CivilTime{200'000'000'000, 6, 1, 0, 0, 0, 0, 3600});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->Civil().year, 200'000'000'000);
}

TEST(TimeTextTest, NowFollowsTheClock) {
  FakeClock clock(SysTime{std::chrono::seconds(1704164645)});
  const Time t = Time::Now(clock);
  EXPECT_EQ(t.Unix(), 1704164645);
  EXPECT_EQ(FormatDbTime(t.UTC()), "2024-01-02 03:04:05+00:00");
}

}  // namespace
}  // namespace sylvane::runtime
