/*
 * Exercises the context tree through its public functions: cancellation and its reach, deadlines,
 * value lookup, and waits that race with a cancel. Deadline tests run on a fake clock that is
 * advanced by hand, so expiry is exact and needs no sleeping. The two threaded tests use the
 * system clock's background context and would hang in join, not fail an expectation, if a wake-up
 * were lost.
 */
#include "sylvane/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sylvane::runtime {
namespace {

using namespace std::chrono_literals;

class ContextTest : public ::testing::Test {
 protected:
  // Declared before root_ because members initialise in this order and root_ is built from the
  // clock.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context root_ = Context::Background(clock_);
};

TEST_F(ContextTest, BackgroundNeverEnds) {
  EXPECT_EQ(root_.Err(), ContextError::kNone);
  EXPECT_FALSE(root_.Done().IsDone());
  EXPECT_EQ(root_.Done().Source(), nullptr);
  EXPECT_FALSE(root_.Deadline().has_value());
  EXPECT_EQ(ContextErrorText(ContextError::kCanceled), "context canceled");
  EXPECT_EQ(ContextErrorText(ContextError::kDeadlineExceeded), "context deadline exceeded");
}

TEST_F(ContextTest, CancelReachesWholeSubtreeButNotParent) {
  auto [parent, cancel_parent] = WithCancel(root_);
  auto [child, cancel_child] = WithCancel(parent);
  static const ContextKey kK("k");
  Context grandchild = WithValue(child, kK, 1);
  // The value node carries its parent's cancel state, so this context links directly under child's
  // state and ends with it.
  auto [deep, cancel_deep] = WithTimeout(grandchild, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root_);

  cancel_child();
  EXPECT_EQ(child.Err(), ContextError::kCanceled);
  EXPECT_EQ(grandchild.Err(), ContextError::kCanceled);
  EXPECT_EQ(deep.Err(), ContextError::kCanceled);
  EXPECT_TRUE(deep.Done().IsDone());
  EXPECT_EQ(parent.Err(), ContextError::kNone);
  EXPECT_EQ(sibling.Err(), ContextError::kNone);

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(parent.Err(), ContextError::kCanceled);
  EXPECT_EQ(sibling.Err(), ContextError::kNone);
  cancel_sibling();
  cancel_deep();
  // The deadline timer went with the cancel.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(root_);
  cancel();
  // Linking finds the parent's latched error and ends the child with that same reason, so no later
  // cancel is needed to reach it.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ContextError::kCanceled);
  cancel_child();
}

TEST_F(ContextTest, DeadlineFiresOnFakeClockAndReachesChildren) {
  auto [ctx, cancel] = WithTimeout(root_, 5s);
  // The child inherits the deadline value but arms no timer; it ends only because the parent's
  // expiry passes down.
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock_->Now() + 5s);
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());

  clock_->Advance(4999ms);
  EXPECT_EQ(ctx.Err(), ContextError::kNone);
  // 4999 ms + 1 ms is exactly the 5 s deadline, so a context ends at its deadline, not just after
  // it.
  clock_->Advance(1ms);
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(child.Err(), ContextError::kDeadlineExceeded);
  // A later cancel does not change the reason.
  cancel();
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  cancel_child();
}

TEST_F(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto [outer, c1] = WithTimeout(root_, 2s);
  // 10 s is later than the outer 2 s, so this becomes a plain cancellable child without its own
  // timer, and ends when outer does.
  auto [later, c2] = WithTimeout(outer, 10s);
  auto [sooner, c3] = WithTimeout(outer, 1s);
  EXPECT_EQ(*later.Deadline(), *outer.Deadline());
  EXPECT_EQ(*sooner.Deadline(), clock_->Now() + 1s);

  clock_->Advance(1s);
  EXPECT_EQ(sooner.Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(outer.Err(), ContextError::kNone);
  clock_->Advance(1s);
  EXPECT_EQ(later.Err(), ContextError::kDeadlineExceeded);
  c1();
  c2();
  c3();
}

TEST_F(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(root_, clock_->Now() - 1s);
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  // A zero timeout gives a deadline equal to now, which already counts as passed.
  auto [zero, cancel_zero] = WithTimeout(root_, 0s);
  EXPECT_EQ(zero.Err(), ContextError::kDeadlineExceeded);
  cancel();
  cancel_zero();
}

TEST_F(ContextTest, ValuesAreFoundThroughChildrenAndShadowed) {
  static const ContextKey kKey("user");
  static const ContextKey kSameName("user");
  static const ContextKey kDomain("DomainID");
  Context a = WithValue(root_, kKey, std::string("alice"));
  Context b = WithValue(a, kDomain, std::string("d1"));
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kDomain, std::string("d2"));

  ASSERT_NE(d.ValueAs<std::string>(kKey), nullptr);
  EXPECT_EQ(*d.ValueAs<std::string>(kKey), "alice");
  EXPECT_EQ(*d.ValueAs<std::string>(kDomain), "d2");
  EXPECT_EQ(*c.ValueAs<std::string>(kDomain), "d1");
  // Two key objects of the same name are different keys.
  EXPECT_EQ(d.Value(kSameName), nullptr);
  // Wrong type: no value.
  EXPECT_EQ(d.ValueAs<int>(kDomain), nullptr);
  // Lookup walks only towards the root, so values set on descendants stay invisible here.
  EXPECT_EQ(root_.Value(kDomain), nullptr);
  cancel();
  // Values survive the cancel.
  EXPECT_EQ(*d.ValueAs<std::string>(kKey), "alice");
}

TEST_F(ContextTest, DoneWaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  // The cancel may land before or after the wait begins. The done state is latched, so the thread
  // must return either way.
  std::thread t([&, c = ctx] {
    c.Done().Wait();
    woke = true;
  });
  cancel();
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST_F(ContextTest, ConcurrentCancelsAndChildCreation) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, p = parent] {
      for (int k = 0; k < 200; ++k) {
        auto [c, cc] = WithCancel(p);
        // Each thread stops here until the parent ends, so iterations 0 to 100 may race with the
        // cancel while 101 to 199 always start under an ended parent. One count per thread gives
        // the expected 4.
        if (k == 100) {
          c.Done().Wait();  // returns once the parent is cancelled
          ++ended;
        }
        cc();
      }
    });
  }
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace sylvane::runtime
