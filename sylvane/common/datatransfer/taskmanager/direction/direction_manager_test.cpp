/*
 * Runs the direction manager once for uploads and once for downloads, with the transfer itself
 * replaced by a scripted one. A test stores tasks through the manager, its file scheduler hands
 * them to two workers, and these call the scripted transfer, which reports through the manager's
 * callback; the test then waits until rows, counters or files show the outcome. The fixture sets
 * that callback after building the manager and before starting it, since workers read it without a
 * lock. The script's mode is shared by both workers, so a test sets it before the create or resume
 * that is to use it.
 */
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

using model::TaskState;
using model::TransferAction;

// Plays what a transfer reports through the manager's callback: complete
// at once, fail, or hold until its worker is stopped.
class PlayedTransfer final : public upload::FileUploader, public download::FileDownloader {
 public:
  // Read once in a transfer, just after its begin report: a later change reaches only transfers
  // that start afterwards, and one that already holds goes on holding.
  enum class Mode { kComplete, kFail, kHold };

  // One object plays both directions, so the tests need no branch on which transfer to steer.
  clienterror::Error Upload(const runtime::Context& ctx, model::TransferTask& t) override { return Play(ctx, t); }
  clienterror::Error Download(const runtime::Context& ctx, model::TransferTask& t) override { return Play(ctx, t); }

  // With it set, a stopped hold reports its stop and then keeps its worker
  // until Release: a slow transfer's last steps after the report.
  void LingerAfterStop() { linger_ = true; }
  // The flag is set under the mutex so that a worker between its check and its sleep cannot miss
  // the wake-up. It stays set, so later lingers pass straight through and a second call does
  // nothing more.
  void Release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::atomic<Mode> mode{Mode::kComplete};
  // Drops before the stop is reported, so a zero here does not yet mean that the manager has dealt
  // with the stop.
  std::atomic<int> holding{0};
  // Rises only after the stop was reported, so a 1 proves that the callback has returned while the
  // worker is still busy.
  std::atomic<int> lingering{0};
  std::shared_ptr<callback::TransferCallback> cb;

 private:
  void Linger() {
    if (!linger_) return;
    ++lingering;
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_; });
    --lingering;
  }

  clienterror::Error Play(const runtime::Context& ctx, model::TransferTask& t) {
    // A task that reaches the worker already paused ends as a stop without a begin report.
    if (t.Paused > 0) {
      t.Error = parttransfer::ErrTransferStopped;
      cb->OnTaskCanceled(t);
      return t.Error;
    }
    cb->OnTaskBegin(t);
    switch (mode.load()) {
      case Mode::kComplete:
        // Set before the report, so that the callback sees the full size: a task of 123 bytes
        // reports 123.
        t.TransferredSize = t.Size;
        cb->OnTaskComplete(t);
        return nullptr;
      case Mode::kFail:
        // A failure is reported through the same call as a stop and differs by the error in the
        // task, which therefore has to be set first.
        t.Error = ::sylvane::vesk::veskerror::ErrServiceUnavailable;
        cb->OnTaskCanceled(t);
        return t.Error;
      case Mode::kHold:
        ++holding;
        // Only the end of the worker's context ends a hold, so a test in this mode has to pause or
        // cancel the task or let the manager stop.
        ctx.Done().Wait();
        --holding;
        t.Error = parttransfer::ErrTransferStopped;
        cb->OnTaskCanceled(t);
        Linger();
        return t.Error;
    }
    // Not reached by the three modes, which all return; it gives the function a value on every
    // path.
    return nullptr;
  }

  std::atomic<bool> linger_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class DirectionTaskManagerTest : public daotest::StoreTest, public ::testing::WithParamInterface<TransferAction> {
 protected:
  void SetUp() override {
    daotest::StoreTest::SetUp();
    DirectionOptions o;
    o.Base.DomainID = "dom";
    o.Base.UserID = "user";
    o.Base.Logger = logger_;
    o.Base.Clock = clock_;
    o.Base.Ctx = runtime::Context::Background(clock_);
    o.TransferDir = dir_.string();
    o.Action = GetParam();
    o.FileWorkers = 2;
    auto basePolicy = std::make_shared<policy::BasePolicy>(clock_);
    o.DownloadPolicy = std::make_shared<policy::FileDownloadPolicy>(basePolicy);
    // The factory captures this copy and not the fixture, so the transfer lives as long as the
    // factory or a worker holds it.
    auto transfer = transfer_;
    o.NewFileWorker = [transfer](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                 DirectionTaskManager& tm) -> worker::WorkerPtr {
      FileWorkerDeps deps;
      // A plain pointer into the manager's base: a worker built here must be gone before the
      // manager is.
      deps.TaskDao = &tm.Base().TaskDao();
      deps.HistoryDao = tm.Base().HistoryDao();
      deps.Logger = tm.Base().Options().Logger;
      auto basePolicy = std::make_shared<policy::BasePolicy>();
      if (tm.Action() == TransferAction::kDownload) {
        return NewFileDownloadWorker(poolCtx, std::move(queue), deps,
                                     std::make_shared<policy::FileDownloadPolicy>(basePolicy), transfer);
      }
      // Plain uploads need no drive to prepare: no part source is asked.
      return NewFileUploadWorker(poolCtx, std::move(queue), deps,
                                 std::make_shared<policy::FileUploadPolicy>(basePolicy, nullptr),
                                 [transfer](const runtime::Context&,
                                            const model::TransferTask&) -> upload::FileUploader& { return *transfer; });
    };
    auto m = DirectionTaskManager::New(std::move(o));
    ASSERT_TRUE(m.has_value());
    tm_ = std::move(*m);
    // The callback comes from the manager, so it cannot be set earlier; setting it after the start
    // could let a worker find it empty.
    transfer_->cb = tm_->GetCallback();
    tm_->StartProcessTask();
  }
  void TearDown() override {
    transfer_->Release();  // a test that failed early leaves no worker waiting
    // The manager stops here, before the base fixture tears down what the manager was given from
    // it.
    tm_.reset();
    daotest::StoreTest::TearDown();
  }

  // The name makes both the local path and the cloud id, so tasks with different names do not
  // clash: "a.bin" gets "file-a.bin".
  model::TransferTaskPtr NewTask(const std::string& name, std::int64_t size = 100) {
    auto t = Upload((dir_ / name).string(), size);
    t->Action = GetParam();
    t->CloudFileID = "file-" + name;
    t->Type = model::TaskType::kSequentialUpload;
    return t;
  }

  // Empty on any read error, not just for a missing row; use Gone to prove that a row was removed.
  std::optional<model::TransferTaskPtr> Row(const std::string& id) {
    auto r = tm_->Base().TaskDao().GetTransferTask(ctx_, id);
    if (!r) return std::nullopt;
    return *r;
  }
  // Accepts only the not-found error, so that a failing store is not taken for a finished task.
  bool Gone(const std::string& id) {
    auto r = tm_->Base().TaskDao().GetTransferTask(ctx_, id);
    return !r && r.error().Is(dao::ErrorTaskNotFound);
  }

  // Declared before the manager and so destroyed after it.
  std::shared_ptr<PlayedTransfer> transfer_ = std::make_shared<PlayedTransfer>();
  std::unique_ptr<DirectionTaskManager> tm_;
};

TEST_P(DirectionTaskManagerTest, CreatedTaskRunsToCompletion) {
  auto t = NewTask("a.bin", 123);
  // An Error is true when it holds one, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(t->TaskID); }));
  EXPECT_EQ(tm_->Base().GetTransferredSize().FromStart, 123);
  EXPECT_EQ(tm_->Base().GetStatistics().TaskCount, 0);
}

TEST_P(DirectionTaskManagerTest, FailedTransferGoesToRetry) {
  transfer_->mode = PlayedTransfer::Mode::kFail;
  auto t = NewTask("f.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = Row(t->TaskID);
    return r && (*r)->State == TaskState::kRetry;
  }));
  // The test's clock stands still, so the retry time is not reached and the row stays in this
  // state while it is checked.
  auto r = Row(t->TaskID);
  EXPECT_EQ((*r)->RetriedCount, 1);
  EXPECT_GT((*r)->NextRetryTime, clock_->Now());
}

TEST_P(DirectionTaskManagerTest, FinalFailureRemovesTheTemporaryFileARetryKeepsIt) {
  transfer_->mode = PlayedTransfer::Mode::kFail;
  auto retried = NewTask("keep.bin");
  std::ofstream(retried->GetDownloadTempPath()) << "partial";
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, retried));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = Row(retried->TaskID);
    return r && (*r)->State == TaskState::kRetry;
  }));
  EXPECT_TRUE(std::filesystem::exists(retried->GetDownloadTempPath()));  // kept to resume

  auto failed = NewTask("gone.bin");
  // One retry allowed and one used: the next failure is final, while the task above went from 0 to
  // 1 retries and stayed alive.
  failed->MaxRetryCount = 1;
  failed->RetriedCount = 1;
  const std::string temp = failed->GetDownloadTempPath();
  std::ofstream(temp) << "partial";
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, failed));
  // The failed state and the missing file may become visible at different moments, so for a
  // download the wait covers both.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = Row(failed->TaskID);
    return r && (*r)->State == TaskState::kFail &&
           (GetParam() == TransferAction::kUpload || !std::filesystem::exists(temp));
  }));
  // Only a download owns a temporary file beside its target.
  EXPECT_EQ(std::filesystem::exists(temp), GetParam() == TransferAction::kUpload);
}

TEST_P(DirectionTaskManagerTest, PauseStopsTheTransferAndResumeRunsItAgain) {
  transfer_->mode = PlayedTransfer::Mode::kHold;
  auto t = NewTask("p.bin", 50);
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  // Makes sure that the pause meets a running transfer and not a row still waiting for a worker.
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 1; }));
  ASSERT_FALSE(tm_->PauseTransferTask(ctx_, t->TaskID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 0; }));
  // The hold count falls before the stop is reported; the empty list shows that the report was
  // handled, so the row can be read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return tm_->Base().GetProcessingTaskList().empty(); }));
  auto r = Row(t->TaskID);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Paused, 1);  // the stop left the row as the pause made it

  transfer_->mode = PlayedTransfer::Mode::kComplete;
  ASSERT_FALSE(tm_->ResumeTransferTask(ctx_, t->TaskID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(t->TaskID); }));
}

// The resume lands while the stopped transfer has reported its stop but
// its worker has not yet let go of the task: the pass the resume wakes has
// to skip it, and the task runs once the worker is done with it.
TEST_P(DirectionTaskManagerTest, ResumeBeforeTheStoppedWorkerLetsGoRunsTheTaskAfterwards) {
  transfer_->mode = PlayedTransfer::Mode::kHold;
  transfer_->LingerAfterStop();
  auto t = NewTask("l.bin", 50);
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 1; }));
  ASSERT_FALSE(tm_->PauseTransferTask(ctx_, t->TaskID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->lingering.load() == 1; }));
  EXPECT_TRUE(tm_->Base().GetProcessingTaskList().empty());  // all a caller sees of the end

  // Counts the scheduler's log entries for a task it passed over, the one outside sign that a pass
  // ran and left the task alone.
  const auto skips = [&] {
    const auto msgs = sink_->Messages();
    return std::count(msgs.begin(), msgs.end(), "SkipPush");
  };
  // Taken before the resume, so that skips from earlier passes do not satisfy the wait below.
  const auto skippedBefore = skips();
  transfer_->mode = PlayedTransfer::Mode::kComplete;
  ASSERT_FALSE(tm_->ResumeTransferTask(ctx_, t->TaskID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return skips() > skippedBefore; }));
  EXPECT_FALSE(Gone(t->TaskID));
  transfer_->Release();
  // No tick comes on the test's clock: only the release may wake a pass.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(t->TaskID); }));
  // 50 and not 100: the stopped run added nothing and the task completed once.
  EXPECT_EQ(tm_->Base().GetTransferredSize().FromStart, 50);
}

TEST_P(DirectionTaskManagerTest, CancelStopsTheTransferAndRemovesRowAndTemporaryFile) {
  transfer_->mode = PlayedTransfer::Mode::kHold;
  auto t = NewTask("c.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 1; }));
  const std::string temp = t->GetDownloadTempPath();
  // Written for uploads too, to show that their cancel leaves a file of that name alone.
  std::ofstream(temp) << "partial";
  ASSERT_FALSE(tm_->CancelTransferTask(ctx_, t->TaskID));
  // Checked without waiting: the row has to be gone by the time the cancel returns.
  EXPECT_TRUE(Gone(t->TaskID));
  // Only a download keeps a temporary file beside its target.
  EXPECT_EQ(std::filesystem::exists(temp), GetParam() == TransferAction::kUpload);
  EXPECT_FALSE(tm_->CancelTransferTask(ctx_, "never-stored"));
}

TEST_P(DirectionTaskManagerTest, PauseAllResumeAllAndCancelAll) {
  transfer_->mode = PlayedTransfer::Mode::kHold;
  auto a = NewTask("x.bin");
  auto b = NewTask("y.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, a));
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, b));
  // Both workers are now occupied, so pause-all has two running transfers to stop.
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 2; }));
  ASSERT_FALSE(tm_->PauseAllTransferTask(ctx_));
  EXPECT_TRUE(tm_->Base().IsAllPaused());
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 0; }));
  EXPECT_EQ((*Row(a->TaskID))->Paused, 1);
  EXPECT_EQ((*Row(b->TaskID))->Paused, 1);

  transfer_->mode = PlayedTransfer::Mode::kComplete;
  ASSERT_FALSE(tm_->ResumeAllTransferTask(ctx_));
  EXPECT_FALSE(tm_->Base().IsAllPaused());
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(a->TaskID) && Gone(b->TaskID); }));

  transfer_->mode = PlayedTransfer::Mode::kHold;
  auto c = NewTask("z.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, c));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->holding.load() == 1; }));
  ASSERT_FALSE(tm_->CancelAllTransferTask(ctx_));
  EXPECT_TRUE(Gone(c->TaskID));
  // Cancel-all must not leave the pause-all state behind, which would hold back the task created
  // next.
  EXPECT_FALSE(tm_->Base().IsAllPaused());
  // The file scheduler runs again: a new task completes.
  transfer_->mode = PlayedTransfer::Mode::kComplete;
  auto d = NewTask("after.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, d));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(d->TaskID); }));
}

TEST_P(DirectionTaskManagerTest, ResolveRunsAFailedTaskAgain) {
  auto t = NewTask("r.bin");
  t->MaxRetryCount = 1;
  t->RetriedCount = 1;  // no retries left: the first failure is final
  transfer_->mode = PlayedTransfer::Mode::kFail;
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = Row(t->TaskID);
    return r && (*r)->State == TaskState::kFail;
  }));
  EXPECT_EQ(tm_->Base().GetStatistics().FailedTaskCount, 1);
  transfer_->mode = PlayedTransfer::Mode::kComplete;
  ASSERT_FALSE(tm_->ResolveFailedTask(ctx_, t->TaskID));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(t->TaskID); }));
  // Unlike a cancel, resolving an id without a row is an error.
  EXPECT_TRUE(tm_->ResolveFailedTask(ctx_, t->TaskID));  // no longer stored
}

TEST_P(DirectionTaskManagerTest, NoThreadLeftAfterDestruction) {
  // Taken with the manager already started but no task run, so its own threads are included: from
  // 8 here, at most 5 may remain after the reset.
  const auto idle = testutil::CountThreads();
  auto t = NewTask("t.bin");
  ASSERT_FALSE(tm_->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(t->TaskID); }));
  tm_.reset();
  // Everything the manager started is gone (the progress loop, the
  // scheduler's two, the workers; with no subscriber there is no delivery
  // thread).
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::CountThreads() <= idle - 3; }));
}

// The suffix of each test's name comes from the action's name, so a failure shows its direction.
INSTANTIATE_TEST_SUITE_P(BothDirections, DirectionTaskManagerTest,
                         ::testing::Values(TransferAction::kUpload, TransferAction::kDownload),
                         [](const auto& info) { return std::string(model::TransferActionName(info.param)); });

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
