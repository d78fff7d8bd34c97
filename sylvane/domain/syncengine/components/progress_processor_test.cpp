/*
 * Steps a real progress processor through its ticks with a fake clock and checks the callbacks,
 * counters and completion answers after each. The fixture hands it a fake task manager, whose
 * statistics and speed records the tests set, and in-memory event queues. Because Tick returns
 * when the next timer is armed, the plain values written on the progress thread can then be read
 * from the test thread.
 */
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/syncengine/components/progress_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <filesystem>
#include <vector>

#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"

namespace sylvane::components {
namespace {

class ProgressProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the queues and the processor exist, so that a thread started by either counts
    // as new.
    threadsBefore_ = ::sylvane::testutil::ThreadIds();
    queues_ = NewMemoryEventQueueSet(ctx_, {});
    pp_ = NewProgressProcessor(
        ctx_, {}, std::chrono::seconds(1), queues_, tm_,
        [this](std::int64_t total) { completedCalls_.push_back(total); }, [this] { ++uncompletedCalls_; });
  }
  void TearDown() override {
    // Stop joins the progress thread first, as its callbacks write to members of this fixture and
    // its ticks read the queues closed below.
    pp_->Stop();
    pp_.reset();
    queues_->Close();
    queues_.reset();
    cancel_();
  }
  // One tick: the thread has waited, the clock moves, the thread has
  // handled the tick once it waits for the next one.
  void Tick() {
    // Without this wait the clock could move before the timer is armed; the timer would then fall
    // due a second after the moved time and the tick would be missing.
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock_->WaitForPending(1));
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::CancelableContext cc_ = runtime::WithCancel(runtime::Context::Background(clock_));
  runtime::Context ctx_ = cc_.ctx;
  runtime::CancelFunc cancel_ = cc_.cancel;
  std::shared_ptr<testdoubles::FakeTaskManager> tm_ = std::make_shared<testdoubles::FakeTaskManager>();
  EventQueueSetPtr queues_;
  std::shared_ptr<ProgressProcessorImpl> pp_;
  std::vector<std::int64_t> completedCalls_;  // written on the progress thread, read after a tick
  std::atomic<int> uncompletedCalls_{0};
  std::set<long> threadsBefore_;
};

TEST_F(ProgressProcessorTest, QuietMappingCompletesOnTheFifthTickAndResetsOnTheTwentieth) {
  tm_->SetStatistics(TransferAction::Upload, {0, 0, 10, 100});
  tm_->SetStatistics(TransferAction::Download, {0, 0, 5, 50});
  ASSERT_FALSE(pp_->Start());
  // A marker: the count of 3 has to last through tick 19 and be gone after tick 20.
  pp_->GetUploadProgress()->AddOperationHandled(3);
  for (int i = 1; i <= 4; ++i) Tick();
  EXPECT_TRUE(completedCalls_.empty());
  Tick();
  ASSERT_EQ(completedCalls_.size(), 1u);
  // The total joins both directions: 100 uploaded plus 50 downloaded.
  EXPECT_EQ(completedCalls_[0], 150);
  for (int i = 6; i <= 19; ++i) Tick();
  EXPECT_EQ(pp_->GetUploadProgress()->GetOperationHandled(), 3);
  Tick();  // the twentieth
  EXPECT_EQ(pp_->GetUploadProgress()->GetOperationHandled(), 0);
  EXPECT_EQ(pp_->GetUploadProgress()->GetTotalSize(), 100) << "sizes survive the reset";
  Tick();
  // Called on each tick from the fifth on, the reset included: ticks 5 to 21 make 17 calls.
  EXPECT_EQ(completedCalls_.size(), 17u);
  EXPECT_EQ(pp_->CompleteTimes(), 21);
  EXPECT_EQ(uncompletedCalls_.load(), 0);
}

TEST_F(ProgressProcessorTest, AnEventInAnyQueueMakesTheTickUncomplete) {
  ASSERT_FALSE(pp_->Start());
  Tick();
  Tick();
  EXPECT_EQ(pp_->CompleteTimes(), 2);
  // Nobody takes this event out, so the queue is still not empty when the next tick looks. That
  // tick also ends the run of complete ticks, from 2 back to 0.
  ASSERT_FALSE(queues_->remoteRetryQueue->Push(std::make_shared<fsevent::Event>()));
  Tick();
  EXPECT_EQ(uncompletedCalls_.load(), 1);
  EXPECT_EQ(pp_->CompleteTimes(), 0);
  EXPECT_FALSE(pp_->IsCompleted());
}

// Registering replaces the callback given at construction: later ticks
// reach only the new one, while the processor runs.
TEST_F(ProgressProcessorTest, RegisteredCallbacksReplaceTheFirstOnes) {
  std::vector<std::int64_t> completed;  // progress thread, read after a tick
  std::atomic<int> uncompleted{0};
  ASSERT_FALSE(pp_->Start());
  pp_->RegisterCompletedCallback([&completed](std::int64_t total) { completed.push_back(total); });
  pp_->RegisterUncompletedCallback([&uncompleted] { ++uncompleted; });
  tm_->SetStatistics(TransferAction::Upload, {0, 0, 7, 70});
  for (int i = 1; i <= 5; ++i) Tick();
  EXPECT_EQ(completed, (std::vector<std::int64_t>{70}));
  ASSERT_FALSE(queues_->remoteRetryQueue->Push(std::make_shared<fsevent::Event>()));
  Tick();
  EXPECT_EQ(uncompleted.load(), 1);
  EXPECT_TRUE(completedCalls_.empty());
  EXPECT_EQ(uncompletedCalls_.load(), 0);
}

TEST_F(ProgressProcessorTest, CompletionRules) {
  EXPECT_TRUE(pp_->IsCompleted()) << "no work, no tasks";
  pp_->GetDownloadProgress()->AddOperationToHandle(1);
  EXPECT_FALSE(pp_->IsCompleted());
  pp_->GetDownloadProgress()->AddOperationToHandle(-1);
  // The first two numbers differ, 2 against 1, so one task is still to be done.
  tm_->SetStatistics(TransferAction::Upload, {2, 1, 0, 0});
  EXPECT_FALSE(pp_->IsCompleted());
  // Upload alone still has 2 against 1. The expected answer holds for the sums of both directions:
  // 2 + 1 against 1 + 2.
  tm_->SetStatistics(TransferAction::Download, {1, 2, 0, 0});
  EXPECT_TRUE(pp_->IsCompleted()) << "every remaining task failed";
}

TEST_F(ProgressProcessorTest, StartRulesSpeedAndStop) {
  auto noTm = NewProgressProcessor(ctx_, {}, std::chrono::seconds(1), queues_, nullptr, {}, {});
  EXPECT_TRUE(noTm->Start().Is(ErrNilTaskManager));
  ASSERT_FALSE(pp_->Start());
  EXPECT_TRUE(pp_->Start().Is(ErrProgressProcessorNotStopped));
  Tick();
  EXPECT_EQ(tm_->Subscriptions(), 2u);
  tm_->PublishProgress(TransferAction::Download, {777});
  Tick();  // the record is handled before the tick behind it
  EXPECT_EQ(pp_->GetDownloadProgress()->GetTransferredSpeed(), 777);
  EXPECT_EQ(pp_->GetUploadProgress()->GetTransferredSpeed(), 0);
  pp_->Stop();
  // State is back at 0 and both subscriptions are gone once Stop returns.
  EXPECT_EQ(pp_->State(), 0);
  EXPECT_EQ(tm_->Subscriptions(), 0u);
  tm_->PublishProgress(TransferAction::Upload, {5});  // after stop: dropped
  // Both processors and the queues must go before the threads are counted, since the set in
  // threadsBefore_ is older than all of them.
  pp_.reset();
  noTm.reset();
  queues_->Close();
  queues_.reset();
  EXPECT_TRUE(
      ::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(threadsBefore_) == 0; }));
  // TearDown uses pp_ and queues_ without a null check, so it needs a new pair.
  queues_ = NewMemoryEventQueueSet(ctx_, {});
  pp_ = NewProgressProcessor(ctx_, {}, std::chrono::seconds(1), queues_, tm_, {}, {});
}

}  // namespace
}  // namespace sylvane::components
