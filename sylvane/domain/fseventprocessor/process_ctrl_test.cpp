/*
 * Drives a process controller on a fake clock to pin down what ends a pass: a quiet second, five
 * seconds since the first event, a feed beyond 100, Stop, or the parent's cancellation. FeedDog
 * tells whether the event was still counted, and Done whether the pass is over. Time moves only
 * through Advance, so both time limits are checked one millisecond short and then exactly.
 */
#include "sylvane/domain/fseventprocessor/process_ctrl.h"

#include <gtest/gtest.h>

namespace {

namespace fp = sylvane::fseventprocessor;
namespace rt = sylvane::runtime;
using namespace std::chrono_literals;

class ProcessCtrlTest : public ::testing::Test {
 protected:
  fp::ProcessCtrlPtr Make() { return fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100); }
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
};

TEST_F(ProcessCtrlTest, WaitsForItsFirstEventWhateverTheTime) {
  auto ctrl = Make();
  clock_->Advance(60s);
  EXPECT_FALSE(ctrl->Done().IsDone());
  EXPECT_TRUE(ctrl->FeedDog());
  clock_->Advance(999ms);
  EXPECT_FALSE(ctrl->Done().IsDone());
  clock_->Advance(1ms);  // one quiet second after the only event
  EXPECT_TRUE(ctrl->Done().IsDone());
  EXPECT_FALSE(ctrl->FeedDog());
}

TEST_F(ProcessCtrlTest, EventsHalfASecondApartEndFiveSecondsAfterTheFirst) {
  auto ctrl = Make();
  ASSERT_TRUE(ctrl->FeedDog());
  for (int i = 0; i < 9; ++i) {
    clock_->Advance(500ms);
    ASSERT_FALSE(ctrl->Done().IsDone()) << i;
    ASSERT_TRUE(ctrl->FeedDog());
  }
  // The loop's last feed is at 4.5 s, so the quiet second would run to 5.5 s; ending at 5 s proves
  // the overall limit.
  clock_->Advance(499ms);
  EXPECT_FALSE(ctrl->Done().IsDone());
  clock_->Advance(1ms);
  EXPECT_TRUE(ctrl->Done().IsDone());
}

TEST_F(ProcessCtrlTest, TheHundredAndFirstFeedCancels) {
  auto ctrl = Make();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ctrl->FeedDog());
  EXPECT_FALSE(ctrl->Done().IsDone());
  EXPECT_TRUE(ctrl->FeedDog());  // counted, and it ends the pass
  EXPECT_TRUE(ctrl->Done().IsDone());
  EXPECT_FALSE(ctrl->FeedDog());
}

TEST_F(ProcessCtrlTest, StopAndParentCancellationEndThePass) {
  auto ctrl = Make();
  ctrl->Stop();
  EXPECT_TRUE(ctrl->Done().IsDone());
  EXPECT_FALSE(ctrl->FeedDog());

  auto [parent, cancel] = rt::WithCancel(rt::Context::Background(clock_));
  auto child = fp::NewProcessCtrl(parent, 1s, 5s, 100);
  cancel();
  EXPECT_TRUE(child->Done().IsDone());
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

}  // namespace
