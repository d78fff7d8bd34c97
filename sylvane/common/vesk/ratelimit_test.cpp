/*
 * Checks on a fake clock which buckets a domain gets, how a rate change treats the burst, and the
 * exact waits that reservations return. The bucket tests call Reserve directly instead of Wait, so
 * nothing sleeps and the promised times can be compared as numbers. A last test steps the
 * exponential back-off through growth, cap and stop.
 */
#include "sylvane/common/vesk/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/vesk/backoff.h"

namespace sylvane::vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Probes a fixed list of raw action values and keeps those with a bucket. It also expects burst to
// equal rate, which holds for a freshly built limiter but not after SetActionLimiter has changed
// an existing bucket.
std::map<VESKAction, int> Rates(const VeskRateLimiter& limiter) {
  std::map<VESKAction, int> out;
  for (int v : {0,  1,  2,  3,  4,  5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
                17, 18, 19, 20, 21, 201, 202, 203, 204, 301, 302, 303, 304, 305, 401, 402, 901}) {
    if (auto b = limiter.Bucket(static_cast<VESKAction>(v))) {
      EXPECT_EQ(b->Burst(), static_cast<int>(b->Rate()));
      out[static_cast<VESKAction>(v)] = b->Burst();
    }
  }
  return out;
}

TEST(VeskRateLimiter, TablesByDomainPrefix) {
  struct Case {
    std::string domain;
    std::size_t buckets;
    int get_file, dir_size, move_file;  // 0: no bucket
  };
  const Case cases[] = {
      {"prod-1", 25, 50, 3, 15},  {"anonymous", 25, 50, 3, 15}, {"xdaily", 25, 50, 3, 15},
      {"stg", 8, 100, 5, 0},      {"stgABC", 8, 100, 5, 0},     {"daily1", 8, 100, 10, 0},
      {"client7", 8, 100, 10, 0}, {"rgclient", 8, 100, 10, 0},  {"Daily", 25, 50, 3, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto limiter = VeskRateLimiter::ForDomain(c.domain, std::make_shared<runtime::FakeClock>());
    auto rates = Rates(*limiter);
    EXPECT_EQ(rates.size(), c.buckets);
    // Tests contains first, because operator[] on a missing key would insert it.
    auto at = [&](VESKAction a) { return rates.contains(a) ? rates[a] : 0; };
    EXPECT_EQ(at(VESKAction::kGetFile), c.get_file);
    EXPECT_EQ(at(VESKAction::kGetDirSizeInfo), c.dir_size);
    EXPECT_EQ(at(VESKAction::kMoveFile), c.move_file);
    EXPECT_EQ(at(VESKAction::kScanFile), 0);
    EXPECT_EQ(at(VESKAction::kGetAppLogInfo), 0);
  }
}

TEST(VeskRateLimiter, SetActionLimiterKeepsBurst) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto limiter = VeskRateLimiter::ForDomain("prod", clock);
  // kListFile already has a production bucket of 25, so only its rate changes; kScanFile below has
  // none and gets a new one.
  limiter->SetActionLimiter(VESKAction::kListFile, 100);
  EXPECT_EQ(limiter->Bucket(VESKAction::kListFile)->Rate(), 100);
  EXPECT_EQ(limiter->Bucket(VESKAction::kListFile)->Burst(), 25);
  limiter->SetActionLimiter(VESKAction::kScanFile, 7);
  EXPECT_EQ(limiter->Bucket(VESKAction::kScanFile)->Rate(), 7);
  EXPECT_EQ(limiter->Bucket(VESKAction::kScanFile)->Burst(), 7);
}

TEST(VeskRateLimiter, SixtyGetFileAtOnce) {
  // Fifty go at once; each later one is due 20 ms after the one before.
  auto clock = std::make_shared<runtime::FakeClock>();
  // The limiter is a temporary that dies with this statement; the shared_ptr alone keeps the
  // bucket alive.
  auto bucket = VeskRateLimiter::ForDomain("prod", clock)->Bucket(VESKAction::kGetFile);
  for (int i = 1; i <= 60; ++i) {
    auto wait = bucket->Reserve(VeskRateLimiter::kMaxWait);
    ASSERT_TRUE(wait) << i;
    const auto want = i <= 50 ? milliseconds(0) : milliseconds(20 * (i - 50));
    EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), std::chrono::duration<double>(want).count(), 1e-6) << i;
  }
  // A second later fifty more came in, ten of them promised already.
  clock->Advance(seconds(1));
  // The level stood at 50 - 60 = -10; one second at 50 per second lifts it to 40, so this token is
  // free.
  EXPECT_EQ(*bucket->Reserve(VeskRateLimiter::kMaxWait), milliseconds(0));
}

TEST(VeskRateLimiter, WaitNeverPastSixtySeconds) {
  // GetDirSizeInfo in production: 3 at once plus 180 within the minute; the
  // surplus is not reserved and goes without waiting.
  auto clock = std::make_shared<runtime::FakeClock>();
  auto bucket = VeskRateLimiter::ForDomain("prod", clock)->Bucket(VESKAction::kGetDirSizeInfo);
  int reserved = 0;
  for (int i = 0; i < 190; ++i) {
    // Reservation n waits (n - 3) / 3 s: the 183rd waits exactly 60 s and is still granted, the
    // 184th would need 60.33 s.
    if (bucket->Reserve(VeskRateLimiter::kMaxWait)) ++reserved;
  }
  EXPECT_EQ(reserved, 183);
  // The refused ones took nothing: the 184th is due just after 60 s.
  clock->Advance(milliseconds(400));
  // 400 ms restore 1.2 tokens, lifting the level from -180 to -178.8; one more token leaves
  // -179.8, due in about 59.93 s.
  EXPECT_TRUE(bucket->Reserve(VeskRateLimiter::kMaxWait));
}

TEST(VeskBackOff, GrowsCapsAndStops) {
  // A random source of all zero bytes draws the low end of every window.
  struct Zero final : runtime::RandomSource {
    void Fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
  };
  auto clock = std::make_shared<runtime::FakeClock>();
  ExponentialBackOff b(clock, std::make_shared<Zero>());
  const double want[] = {0.25, 0.375, 0.5625, 0.84375, 1.265625};
  // Each wait is 1.5 times the one before.
  for (double w : want) EXPECT_NEAR(std::chrono::duration<double>(b.Next()).count(), w, 1e-9);
  for (int i = 0; i < 20; ++i) b.Next();
  EXPECT_EQ(b.CurrentInterval(), seconds(60));
  // With the interval at 60 s, the low end of the window is half of it.
  EXPECT_EQ(b.Next(), seconds(30));
  clock->Advance(std::chrono::minutes(15) - seconds(29));
  // 14 min 31 s have gone by, so another 30 s wait would end past 15 minutes; zero is expected in
  // its place.
  EXPECT_EQ(b.Next(), runtime::Duration::zero());
}

}  // namespace
}  // namespace sylvane::vesk
