#include "sylvane/common/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sylvane::runtime {
namespace {

using namespace std::chrono_literals;

class TimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// AdvanceTo moves steady and wall time together to the wall time asked,
// running what falls due on the way; a time in the past moves nothing.
TEST(FakeClockTest, AdvanceToMovesBothClocksAndNeverBack) {
  FakeClock clock;
  const SysTime wall = clock.Now();
  const SteadyTime steady = clock.SteadyNow();
  int fired = 0;
  clock.ScheduleAt(steady + 30s, [&fired] { ++fired; });
  clock.ScheduleAt(steady + 90s, [&fired] { ++fired; });
  clock.AdvanceTo(wall + 60s);
  EXPECT_EQ(clock.Now(), wall + 60s);
  EXPECT_EQ(clock.SteadyNow(), steady + 60s);
  EXPECT_EQ(fired, 1);
  clock.AdvanceTo(wall);
  EXPECT_EQ(clock.Now(), wall + 60s);
  EXPECT_EQ(clock.SteadyNow(), steady + 60s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST_F(TimerTest, OnceFiresAtItsTimeOnly) {
  int runs = 0;
  SysTime seen{};
  Timer t = Timer::Once(clock_, 10s, [&] {
    ++runs;
    seen = clock_->Now();
  });
  const SysTime due = clock_->Now() + 10s;
  clock_->Advance(9s);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(t.Active());
  clock_->Advance(5s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, due);  // the callback sees the time it was due at
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());
  clock_->Advance(1h);
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, StopAndResetAndDestruction) {
  int runs = 0;
  Timer t = Timer::Once(clock_, 10s, [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  clock_->Advance(20s);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(t.Reset(5s));
  clock_->Advance(5s);
  EXPECT_EQ(runs, 1);
  {
    Timer gone = Timer::Once(clock_, 1s, [&] { ++runs; });
  }
  clock_->Advance(2s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(TimerTest, RepeatingCatchesUpOnLargeAdvanceUntilStopped) {
  int runs = 0;
  Timer t = Timer::Every(clock_, 1s, [&] { ++runs; });
  clock_->Advance(3500ms);
  EXPECT_EQ(runs, 3);
  t.Reset(2s);  // new period from now
  clock_->Advance(3s);
  EXPECT_EQ(runs, 4);
  t.Stop();
  clock_->Advance(10s);
  EXPECT_EQ(runs, 4);
}

TEST_F(TimerTest, AfterAndTickerDeliverOnChannels) {
  Channel<SysTime> after = After(clock_, 2s);
  Ticker ticker(clock_, 1s);
  EXPECT_EQ(after.TryReceive().error(), ChanError::kEmpty);
  clock_->Advance(2s);
  EXPECT_EQ(after.TryReceive().value(), clock_->Now());
  // Two ticks passed but the first was never taken: the second is dropped.
  auto tick = ticker.C().TryReceive();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(ticker.C().TryReceive().error(), ChanError::kEmpty);
  ticker.Stop();
}

TEST_F(TimerTest, SleepForWakesOnClockOrContext) {
  Context ctx = Context::Background(clock_);
  std::atomic<int> result{-1};
  std::thread t([&] { result = SleepFor(ctx, 1min) ? 1 : 0; });
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(1min);
  t.join();
  EXPECT_EQ(result.load(), 1);

  auto [c, cancel] = WithCancel(ctx);
  std::thread t2([&, c2 = c] { result = SleepFor(c2, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock_->WaitForPending(1));
  cancel();
  t2.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(TimerTest, ClockSleepBlocksUntilAdvanced) {
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock_->SleepFor(5s);
    woke = true;
  });
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(4s);
  EXPECT_FALSE(woke.load());
  clock_->Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(SystemClockTest, ShortTimerFiresForReal) {
  auto clock = SystemClock();
  std::atomic<bool> fired{false};
  Timer t = Timer::Once(clock, 5ms, [&] { fired = true; });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  cancel();
  // A hang guard of ten seconds and more for a timer due in 5 ms.
  for (int i = 0; i < 10000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
}

// The timer thread sleeps towards its earliest deadline; a sooner timer
// scheduled after a far one must still cut that sleep short.
TEST(SystemClockTest, SoonerTimerAfterAFarOneFiresOnTime) {
  auto clock = SystemClock();
  std::atomic<bool> far{false};
  std::atomic<bool> soon{false};
  Timer f = Timer::Once(clock, 1h, [&] { far = true; });
  // Let the timer thread settle into its wait for the far deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Done().Wait();
  cancel();
  Timer s = Timer::Once(clock, 5ms, [&] { soon = true; });
  for (int i = 0; i < 10000 && !soon; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(soon.load());
  EXPECT_FALSE(far.load());
}

// Durations and deadlines at the ends of their range: no overflow, and a
// far timer never fires early.
TEST_F(TimerTest, ExtremeDurationsNeitherOverflowNorFireEarly) {
  for (const Duration d : {Duration::max(), Duration::max() - Duration(1), Duration::min()}) {
    clock_ = std::make_shared<FakeClock>();
    std::atomic<int> fired{0};
    auto [timeout, cancelTimeout] = WithTimeout(Context::Background(clock_), d);
    auto [late, cancelLate] = WithDeadline(Context::Background(clock_), SysTime::max());
    auto [early, cancelEarly] = WithDeadline(Context::Background(clock_), SysTime::min());
    Timer t = Timer::Once(clock_, d, [&] { ++fired; });
    Ticker ticker(clock_, d < Duration::zero() ? Duration::max() : d);
    clock_->Advance(24h * 365 * 100);
    EXPECT_EQ(fired.load(), d < Duration::zero() ? 1 : 0) << d.count();
    EXPECT_EQ(timeout.IsDone(), d < Duration::zero()) << d.count();
    EXPECT_FALSE(late.IsDone());
    EXPECT_TRUE(early.IsDone());
    (void)t.Reset(Duration::max());
    ticker.Stop();
    cancelTimeout();
    cancelLate();
    cancelEarly();
  }
}

}  // namespace
}  // namespace sylvane::runtime
