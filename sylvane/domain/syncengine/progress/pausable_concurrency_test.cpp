#include "sylvane/domain/syncengine/progress/pausable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sylvane::progress {
namespace {

TEST(PausableTest, OpenGateNeverWaits) {
  Pausable gate;
  EXPECT_FALSE(gate.IsPaused());
  EXPECT_FALSE(gate.Resume());  // nothing to open
  EXPECT_FALSE(gate.WaitResume());
  EXPECT_TRUE(gate.Pause());
  EXPECT_FALSE(gate.Pause());  // once
  EXPECT_TRUE(gate.IsPaused());
  EXPECT_TRUE(gate.Resume());
  EXPECT_FALSE(gate.WaitResume());
}

// The loop sees the gate closed and then waits; a Resume that lands in
// between must still release it. Many rounds make the race likely.
TEST(PausableTest, ResumeRacingTheWaitIsNeverLost) {
  for (int round = 0; round < 500; ++round) {
    Pausable gate;
    ASSERT_TRUE(gate.Pause());
    std::atomic<bool> released{false};
    std::thread waiter([&] {
      if (gate.IsPaused()) (void)gate.WaitResume();
      released = true;
    });
    std::thread opener([&] { (void)gate.Resume(); });
    opener.join();
    waiter.join();  // hangs (and times the test out) if the wake-up was lost
    ASSERT_TRUE(released);
  }
}

TEST(PausableTest, CloseReleasesWaitersForGood) {
  Pausable gate;
  ASSERT_TRUE(gate.Pause());
  std::thread waiter([&] { (void)gate.WaitResume(); });  // returns whether Close came first or not
  gate.Close();
  waiter.join();
  EXPECT_FALSE(gate.Pause());
  EXPECT_FALSE(gate.WaitResume());
}

}  // namespace
}  // namespace sylvane::progress
