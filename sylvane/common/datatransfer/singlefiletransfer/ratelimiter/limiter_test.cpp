#include "sylvane/common/datatransfer/singlefiletransfer/ratelimiter/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sylvane/common/runtime/context.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::ratelimiter {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
};

// A wait on another thread, so the test can move the fake clock under it.
class BackgroundWait {
 public:
  BackgroundWait(std::shared_ptr<Limiter> l, runtime::Context ctx, std::int64_t n)
      : thread_([this, l = std::move(l), ctx = std::move(ctx), n] {
          err_ = l->WaitN(ctx, n);
          done_ = true;
        }) {}
  ~BackgroundWait() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  clienterror::Error Join() {
    thread_.join();
    return err_;
  }

 private:
  clienterror::Error err_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(LimiterTest, LimitAndBurstFollowTheSmallerOfTaskAndGlobal) {
  struct Case {
    std::int64_t global_rate, global_burst, task_rate, task_burst, want_limit, want_burst;
  };
  const Case cases[] = {
      {50, 50, 100, 100, 50, 50},
      {100, 100, 50, 50, 50, 50},
      {-1, -1, 70, 80, 70, -1},
      {-1, 1 << 20, 70, 80, 70, 80},
  };
  for (const Case& c : cases) {
    auto global = FileLimiterImpl::New(clock_, nullptr, c.global_rate, c.global_burst);
    auto task = FileLimiterImpl::New(clock_, global, c.task_rate, c.task_burst);
    EXPECT_EQ(task->Limit(), c.want_limit) << c.global_rate << "/" << c.task_rate;
    EXPECT_EQ(task->Burst(), c.want_burst) << c.global_burst << "/" << c.task_burst;
  }
}

TEST_F(LimiterTest, SetLimitNegativeMeansUnlimitedAndZeroIsZero) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 10, 10);
  l->SetLimit(-1);
  EXPECT_EQ(l->Limit(), 2305843009213693952);
  l->SetLimit(0);
  EXPECT_EQ(l->Limit(), 0);
  l->SetLimit(12345);
  EXPECT_EQ(l->Limit(), 12345);
  l->SetBurst(99);
  EXPECT_EQ(l->Burst(), 99);
}

TEST_F(LimiterTest, AllowNAsksTheParentFirst) {
  auto global = FileLimiterImpl::New(clock_, nullptr, 1, 10);
  auto task = FileLimiterImpl::New(clock_, global, 1, 100);
  const auto now = clock_->SteadyNow();
  EXPECT_TRUE(task->AllowN(now, 6));   // both have the tokens
  EXPECT_FALSE(task->AllowN(now, 6));  // the parent has only 4 left: the task's bucket is untouched
  EXPECT_TRUE(global->AllowN(now, 4));
  // The task still holds its 94 tokens: only the parent limits.
  auto alone = FileLimiterImpl::New(clock_, nullptr, 1, 100);
  EXPECT_TRUE(alone->AllowN(now, 94));
  EXPECT_FALSE(task->AllowN(now + 1s, 2));  // parent refills 1 token in 1 s
  EXPECT_TRUE(task->AllowN(now + 2s, 2));
}

TEST_F(LimiterTest, TokensRefillAtTheRateUpToTheCapacity) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 100, 200);
  const auto t0 = clock_->SteadyNow();
  EXPECT_TRUE(l->AllowN(t0, 200));
  EXPECT_FALSE(l->AllowN(t0 + 990ms, 100));
  EXPECT_TRUE(l->AllowN(t0 + 1s, 100));
  // A long pause fills the bucket only to its capacity.
  EXPECT_FALSE(l->AllowN(t0 + 1h, 201));
  EXPECT_TRUE(l->AllowN(t0 + 1h, 200));
}

TEST_F(LimiterTest, WaitNAboveTheCapacityRaisesItAndWaitsForTheDebt) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 1000, 4096);
  BackgroundWait w(l, ctx_, 10000);
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_EQ(l->Burst(), 10000);
  // 4096 tokens were there; the other 5904 take 5.904 s at 1000/s.
  clock_->Advance(5903ms);
  EXPECT_FALSE(w.Done());
  clock_->Advance(1ms);
  EXPECT_FALSE(w.Join());
}

TEST_F(LimiterTest, WaitWithinTheBucketReturnsAtOnce) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 10, 100);
  EXPECT_FALSE(l->WaitN(ctx_, 60));
  EXPECT_FALSE(l->WaitN(ctx_, 40));
  EXPECT_EQ(clock_->PendingTimers(), 0U);
}

TEST_F(LimiterTest, WaitThatWouldPassTheDeadlineFailsAtOnceTakingNothing) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 100, 100);
  ASSERT_FALSE(l->WaitN(ctx_, 100));
  auto [ctx, cancel] = runtime::WithTimeout(ctx_, 500ms);
  // 100 tokens need 1 s, the deadline is 0.5 s away.
  const clienterror::Error err = l->WaitN(ctx, 100);
  EXPECT_TRUE(err.Is(ErrWouldExceedDeadline));
  EXPECT_NE(err.Text().find("would exceed context deadline"), std::string::npos);
  // Nothing was taken: after 1 s the whole bucket is there again.
  EXPECT_TRUE(l->AllowN(clock_->SteadyNow() + 1s, 100));
  cancel();
}

TEST_F(LimiterTest, WaitEndsWithTheContext) {
  auto l = FileLimiterImpl::New(clock_, nullptr, 10, 10);
  ASSERT_FALSE(l->WaitN(ctx_, 10));
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  BackgroundWait w(l, ctx, 10);
  ASSERT_TRUE(clock_->WaitForPending(1));
  cancel();
  EXPECT_TRUE(w.Join().Is(ErrContextCanceled));
  // A context already done fails before touching the bucket.
  EXPECT_TRUE(l->WaitN(ctx, 1).Is(ErrContextCanceled));
}

TEST_F(LimiterTest, TaskWaitsOnTheGlobalLimiterFirst) {
  auto global = FileLimiterImpl::New(clock_, nullptr, 100, 100);
  auto task = FileLimiterImpl::New(clock_, global, 1000, 1000);
  ASSERT_FALSE(task->WaitN(ctx_, 100));  // drains the global bucket
  BackgroundWait w(task, ctx_, 50);
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(499ms);
  EXPECT_FALSE(w.Done());
  clock_->Advance(1ms);
  EXPECT_FALSE(w.Join());
  // A refusal of the global limiter comes back without touching the task's.
  auto [ctx, cancel] = runtime::WithTimeout(ctx_, 100ms);
  EXPECT_TRUE(task->WaitN(ctx, 100).Is(ErrWouldExceedDeadline));
  cancel();
  EXPECT_TRUE(task->AllowN(clock_->SteadyNow() + 10s, 1));
}

TEST_F(LimiterTest, AchievedRateMatchesTheLimitOverTenSeconds) {
  // 64 KiB reads for 10 s of fake time, through a task limiter, the global
  // one, or both: the bytes moved over the time taken is the smaller rate.
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kRead = 64 << 10;
  struct Case {
    std::int64_t global, task;  // 0: no such limiter
    std::int64_t want;
  };
  const Case cases[] = {
      {0, kMiB, kMiB},         {10 * kMiB, 0, 10 * kMiB}, {10 * kMiB, kMiB, kMiB},
      {kMiB, 10 * kMiB, kMiB}, {0, 10 * kMiB, 10 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.global) + "/" + std::to_string(c.task));
    std::shared_ptr<Limiter> global =
        c.global > 0 ? FileLimiterImpl::New(clock_, nullptr, c.global, c.global) : nullptr;
    std::shared_ptr<Limiter> l = c.task > 0 ? FileLimiterImpl::New(clock_, global, c.task, c.task) : global;
    ASSERT_FALSE(l->WaitN(ctx_, c.want));  // start from an empty bucket
    const auto t0 = clock_->SteadyNow();
    std::atomic<std::int64_t> moved{0};
    std::atomic<bool> finished{false};
    auto [ctx, cancel] = runtime::WithCancel(ctx_);
    std::thread reader([&, ctx = ctx] {
      while (moved < 10 * c.want) {
        if (l->WaitN(ctx, kRead)) break;
        moved += kRead;
      }
      finished = true;
    });
    while (!finished) {
      if (!testutil::WaitUntil([&] { return finished || clock_->PendingTimers() > 0; })) {
        ADD_FAILURE() << "reader neither waits nor ends";
        cancel();
        break;
      }
      if (!finished) clock_->Advance(1ms);
    }
    reader.join();
    cancel();
    const double secs = std::chrono::duration<double>(clock_->SteadyNow() - t0).count();
    EXPECT_NEAR(static_cast<double>(moved) / secs, static_cast<double>(c.want), c.want * 0.05);
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::ratelimiter
