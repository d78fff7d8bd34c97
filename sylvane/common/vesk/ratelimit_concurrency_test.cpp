/*
 * Runs the limiter from many threads on a fake clock, so that who sleeps and who passes depends on
 * explicit time steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/ratelimit.h"

namespace sylvane::vesk {
namespace {

TEST(VeskRateLimiterConcurrency, SixtyCallersOnOneBucket) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto limiter = VeskRateLimiter::ForDomain("prod", clock);
  std::atomic<int> through{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 60; ++i) {
    callers.emplace_back([&] {
      limiter->Wait(VESKAction::kGetFile);
      through.fetch_add(1);
    });
  }
  // Ten callers sleep on the clock; the other fifty went at once.
  ASSERT_TRUE(clock->WaitForPending(10));
  while (through.load() < 50) std::this_thread::yield();
  EXPECT_EQ(through.load(), 50);
  // The sleepers are due at 20, 40, up to 200 ms, so 100 ms releases the first five and leaves
  // five timers.
  clock->Advance(std::chrono::milliseconds(100));  // five more are due
  while (through.load() < 55) std::this_thread::yield();
  EXPECT_EQ(clock->PendingTimers(), 5u);
  // Reaches 200 ms, the last deadline; without it the joins would never return.
  clock->Advance(std::chrono::milliseconds(100));
  for (auto& t : callers) t.join();
  EXPECT_EQ(through.load(), 60);
}

TEST(VeskRateLimiterConcurrency, UnlimitedActionNeverWaits) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto limiter = VeskRateLimiter::ForDomain("prod", clock);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // kScanFile has no row in the rate table, so Wait finds no bucket and never touches the
      // clock.
      for (int k = 0; k < 100; ++k) limiter->Wait(VESKAction::kScanFile);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace sylvane::vesk
