/*
 * Drives the pool with real `BaseWorker` threads and checks its promises on duplicates, resizing,
 * stopping and replacement, then the error notices, the hand-over queue and the worker metric on
 * their own. Most pool tests hold tasks at a gate in `Work`, look at the pool while they are held,
 * then open the gate and wait for the outcome. Timing is settled by polling a condition or by
 * seeing a thread asleep, not by fixed pauses. Objects that the worker lambdas capture by
 * reference must outlive the pool, so they are declared ahead of it.
 */
#include "sylvane/common/datatransfer/worker/worker_pool.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/datatransfer/worker/hand_off.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/meter_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::worker {
namespace {

using namespace std::chrono_literals;

// A task that is nothing but its id, which is what the pool uses to tell duplicates.
class IdTask final : public Task {
 public:
  explicit IdTask(std::string id) : id_(std::move(id)) {}
  std::string GetTaskID() const override { return id_; }
  TaskKind Kind() const override { return TaskKind::kTransfer; }

 private:
  std::string id_;
};

TaskPtr T(std::string id) { return std::make_shared<IdTask>(std::move(id)); }

// Runs the pool's tasks: ids starting "block" wait for the gate, "throw"
// escapes the worker. Keeps the order of starts and the most runs of one
// id at once.
class Work {
 public:
  void Run(const runtime::Context& /*ctx*/, const TaskPtr& t) {
    const std::string id = t->GetTaskID();
    {
      std::lock_guard l(mu_);
      // Recorded before the gate, so a test can see that a held task has started. Two overlapping
      // runs of one id would raise its `running_` entry to 2, and `maxSame_` keeps that peak after
      // both have ended.
      started_.push_back(id);
      if (++running_[id] > maxSame_) maxSame_ = running_[id];
    }
    cv_.notify_all();
    if (id.starts_with("block")) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
    }
    {
      std::lock_guard l(mu_);
      --running_[id];
      // Noted before the throw below, so a "throw" id counts as finished too and its running count
      // is back down when the exception leaves.
      finished_.push_back(id);
    }
    cv_.notify_all();
    if (id.starts_with("throw")) throw std::runtime_error("broken task");
  }
  // The gate stays open for good: "block" tasks that arrive later pass straight through.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Started(const std::string& id) const {
    std::lock_guard l(mu_);
    return std::find(started_.begin(), started_.end(), id) != started_.end();
  }
  bool Finished(const std::string& id) const {
    std::lock_guard l(mu_);
    return std::find(finished_.begin(), finished_.end(), id) != finished_.end();
  }
  std::size_t Starts(const std::string& id) const {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(std::count(started_.begin(), started_.end(), id));
  }
  int MaxSame() const {
    std::lock_guard l(mu_);
    return maxSame_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::map<std::string, int> running_;
  int maxSame_ = 0;
  bool open_ = false;
};

class TransferPoolTest : public ::testing::Test {
 protected:
  // The workers reach `work_` and `made_` through the fixture's `this`, so a pool must not outlive
  // its test body. `made_` counts workers ever created, not live ones; a replacement raises it
  // while the live count stays the same.
  std::unique_ptr<WorkerPool> MakePool(std::int32_t max) {
    return std::make_unique<WorkerPool>(
        runtime::Context::Background(),
        [this](const runtime::Context& c, HandOffQueuePtr q) -> WorkerPtr {
          ++made_;
          return std::make_shared<BaseWorker>(
              c, std::move(q), [this](const runtime::Context& ctx, const TaskPtr& t) { work_.Run(ctx, t); }, nullptr,
              "uploadFileTask", log::Logger());
        },
        max, log::Logger());
  }

  Work work_;
  std::atomic<int> made_{0};
};

TEST_F(TransferPoolTest, RunningIdIsSkippedAndNeverRunsTwice) {
  testutil::ScopedLogCapture logs;
  auto pool = MakePool(4);
  pool->Push(T("block-a"));
  // The pushes that follow are skipped only if the id is already recorded as running, hence this
  // wait. The first push alone returns when a worker takes the task, which can be earlier.
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Started("block-a"); }));
  for (int i = 0; i < 20; ++i) pool->Push(T("block-a"));  // each returns at once: skipped
  // Finishes while "block-a" is still held, which shows that the skipped pushes neither took up
  // the other workers nor blocked the feeder.
  pool->Push(T("b"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Finished("b"); }));
  work_.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Finished("block-a"); }));
  pool->Stop();
  EXPECT_EQ(work_.Starts("block-a"), 1u);
  EXPECT_EQ(work_.MaxSame(), 1);
  const auto msgs = logs.sink().Messages();
  EXPECT_GE(std::count(msgs.begin(), msgs.end(), "SkipPush"), 20);
}

// A skipped push is heard of once the task's worker lets go of it, also
// when that worker was stopped; a push that got through is not.
TEST_F(TransferPoolTest, ASkippedTaskIsReportedOnceItsWorkerLetsGo) {
  std::mutex mu;
  std::vector<std::string> released;
  const auto heard = [&] {
    std::lock_guard l(mu);
    return released;
  };
  // Made after `mu` and `released`, so it is destroyed before them: its callback writes to both
  // from worker threads.
  auto pool = MakePool(3);
  pool->SetSkippedTaskReleasedCallback([&](const std::string& id) {
    std::lock_guard l(mu);
    released.push_back(id);
  });
  // Three ids for a maximum of 3, so all of them can be held at once. "block-alone" is pushed once
  // and must not be reported.
  pool->Push(T("block-kept"));
  pool->Push(T("block-stopped"));
  pool->Push(T("block-alone"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return work_.Started("block-kept") && work_.Started("block-stopped") && work_.Started("block-alone"); }));
  pool->StopWorker("block-stopped");  // its task still runs to its end
  pool->Push(T("block-kept"));
  // Skipped twice, yet one notice is expected, since the pool remembers an id and not the number
  // of skips.
  pool->Push(T("block-stopped"));
  pool->Push(T("block-stopped"));
  EXPECT_TRUE(heard().empty());
  work_.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return heard().size() >= 2; }));
  // Stopping joins the workers, so a surplus notice would already be in `released` when it is
  // compared. The sort below is needed because the order of release depends on the threads.
  pool->Stop();
  auto got = heard();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"block-kept", "block-stopped"}));
}

TEST_F(TransferPoolTest, ManyPushesOfFewIdsKeepOneRunPerId) {
  auto pool = MakePool(3);
  work_.Open();
  // Each of the four ids is pushed 75 times over at most three workers. How many pushes are
  // skipped depends on timing, so the test checks the overlap and not the number of runs.
  for (int i = 0; i < 300; ++i) pool->Push(T("id" + std::to_string(i % 4)));
  pool->Stop();
  EXPECT_EQ(work_.MaxSame(), 1);
}

TEST_F(TransferPoolTest, DuplicateStartOnAnotherLiveWorkerIsRefused) {
  testutil::ScopedLogCapture logs;
  auto pool = MakePool(2);
  pool->Push(T("block-d"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Started("block-d"); }));
  // Never started, so it needs neither queue nor work; its id merely differs from the holder's.
  // The callback is called directly because `Push` would skip the id before a second worker could
  // see it.
  BaseWorker other(runtime::Context::Background(), nullptr, nullptr, nullptr, "x", log::Logger());
  // The refusal rests on the holder being live: the gate is still shut and nothing has stopped its
  // worker.
  EXPECT_EQ(pool->TaskStartCallback(T("block-d"), other), ErrDuplicateTask);
  work_.Open();
  pool->Stop();
  const auto msgs = logs.sink().Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "DuplicateTaskPushed"), msgs.end());
}

TEST_F(TransferPoolTest, PushWaitsWhileEveryWorkerIsBusy) {
  auto pool = MakePool(1);
  pool->Push(T("block-1"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Started("block-1"); }));
  std::atomic<bool> opened{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> openedWhenReturned{false};
  std::atomic<long> tid{0};
  std::thread pusher([&] {
    // Set just before the push, so once the id is known and the thread sleeps, it is taken to be
    // waiting in `Push`.
    tid = gettid();
    pool->Push(T("next"));
    // Sampled as soon as the push returns. A push that didn't wait for the busy worker would read
    // false here.
    openedWhenReturned = opened.load();
    returned = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return tid.load() != 0 && testutil::ThreadAsleep(tid.load()); }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(pool->WorkerCount(), 1);
  // Raised before the gate opens; the other way round the pusher could return first and read a
  // stale false.
  opened = true;
  work_.Open();
  pusher.join();
  EXPECT_TRUE(openedWhenReturned.load());
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Finished("next"); }));
  pool->Stop();
}

TEST_F(TransferPoolTest, LowerMaximumStopsIdleWorkersAfterTheirTasks) {
  auto pool = MakePool(3);
  for (const char* id : {"block-x", "block-y", "block-z"}) pool->Push(T(id));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Started("block-z") && work_.Started("block-y"); }));
  EXPECT_EQ(pool->WorkerCount(), 3);
  // The surplus is 3 - 1 = 2, but no worker is idle, so nothing is stopped yet. Each worker comes
  // up for removal when its own task completes.
  pool->SetMaxWorkerCount(1);
  EXPECT_EQ(pool->WorkerCount(), 3);  // running tasks are not interrupted
  EXPECT_FALSE(work_.Finished("block-x"));
  work_.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return pool->WorkerCount() == 1; }));
  // From 1 live worker, raising the maximum adds exactly one, giving 2; a third would take a push.
  pool->SetMaxWorkerCount(3);  // one worker at once, the rest on pushes
  EXPECT_EQ(pool->WorkerCount(), 2);
  pool->Stop();
  EXPECT_EQ(pool->WorkerCount(), 0);
}

TEST_F(TransferPoolTest, StopAllAddsNoWorkerUntilTheLastHasExited) {
  auto pool = MakePool(2);
  pool->Push(T("block-s"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Started("block-s"); }));
  const int madeBefore = made_.load();
  // The stopped worker's task ignores its context and stays at the gate, so the pool remains in
  // its "stop all" state with one live worker.
  EXPECT_EQ(pool->StopAllWorker(), std::vector<std::string>{"block-s"});
  std::atomic<long> tid{0};
  std::thread pusher([&] {
    tid = gettid();
    // There is room for a second worker, but `stopAll_` forbids it, so this push waits in `Send`.
    // When the gate opens, the last exit clears the flag and makes the worker that takes "after";
    // the push itself doesn't try again.
    pool->Push(T("after"));
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return tid.load() != 0 && testutil::ThreadAsleep(tid.load()); }));
  EXPECT_EQ(made_.load(), madeBefore);  // no worker while the stopped one still runs
  EXPECT_FALSE(work_.Started("after"));
  work_.Open();
  pusher.join();
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Finished("after"); }));
  EXPECT_GT(made_.load(), madeBefore);
  pool->Stop();
}

TEST_F(TransferPoolTest, StopEndsABlockedPushAndLeavesNoThread) {
  // Taken before the pool exists and compared after its scope has closed, so a worker thread left
  // behind would show up.
  const auto threadsBefore = testutil::ThreadIds();
  {
    std::atomic<bool> inside{false};
    WorkerPool pool(
        runtime::Context::Background(),
        [&](const runtime::Context& c, HandOffQueuePtr q) -> WorkerPtr {
          return std::make_shared<BaseWorker>(
              c, std::move(q),
              [&](const runtime::Context& ctx, const TaskPtr&) {
                inside = true;
                ctx.Done().Wait();  // a transfer that ends only when stopped
              },
              nullptr, "t", log::Logger());
        },
        1, log::Logger());
    pool.Push(T("running"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return inside.load(); }));
    std::atomic<long> tid{0};
    std::thread pusher([&] {
      tid = gettid();
      // The single worker is busy for good, so nothing can take this task; the push can return
      // only because `Stop` ends the pool's context.
      pool.Push(T("waiting"));
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return tid.load() != 0 && testutil::ThreadAsleep(tid.load()); }));
    pool.Stop();
    pusher.join();
    EXPECT_TRUE(pool.IsStopped());
    EXPECT_EQ(pool.WorkerCount(), 0);
    pool.Push(T("late"));  // dropped at once
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsStartedSince(threadsBefore) == 0; }));
}

TEST_F(TransferPoolTest, StopWithNoWorkerReturnsAtOnce) {
  testutil::ScopedLogCapture logs;
  auto pool = MakePool(2);
  pool->Stop();
  // Turns back at the `stopped_` check, so the closing message is logged once. The first call has
  // no exit to wait for, as its live count is already zero.
  pool->Stop();
  const auto msgs = logs.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "WorkerPoolStopped"), 1);
}

TEST_F(TransferPoolTest, AFailingTaskEndsItsWorkerAndAReplacementTakesOver) {
  testutil::ScopedLogCapture logs;
  auto pool = MakePool(1);
  work_.Open();
  pool->Push(T("throw-1"));
  // With a maximum of 1 there is no spare worker: the exit takes the count from 1 to 0, and the
  // same callback makes the replacement, which brings it back to 1. That is why at least two
  // workers must have been made.
  pool->Push(T("after-throw"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return work_.Finished("after-throw"); }));
  EXPECT_GE(made_.load(), 2);
  pool->Stop();
  const auto msgs = logs.sink().Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "WorkerPanic"), msgs.end());
}

TEST_F(TransferPoolTest, StopWorkerEndsOnlyTheTasksWorker) {
  std::atomic<int> made{0};
  std::atomic<int> ended{0};
  std::atomic<int> began{0};
  auto pool = std::make_unique<WorkerPool>(
      runtime::Context::Background(),
      [&](const runtime::Context& c, HandOffQueuePtr q) -> WorkerPtr {
        ++made;
        return std::make_shared<BaseWorker>(
            c, std::move(q),
            [&](const runtime::Context& ctx, const TaskPtr&) {
              ++began;
              ctx.Done().Wait();  // runs until its worker is stopped
              ++ended;
            },
            nullptr, "t", log::Logger());
      },
      2, log::Logger());
  pool->Push(T("one"));
  pool->Push(T("two"));
  // Each push has added one worker, whether or not the tasks have begun yet.
  ASSERT_EQ(pool->WorkerCount(), 2);
  ASSERT_TRUE(testutil::WaitUntil([&] { return began.load() == 2; }));
  // An id that no worker runs is ignored.
  pool->StopWorker("absent");
  pool->StopWorker("one");
  // The stopped worker exits and a replacement is made; "two" runs on.
  ASSERT_TRUE(testutil::WaitUntil([&] { return made.load() == 3 && pool->WorkerCount() == 2; }));
  // `ended` rises inside the task, before its worker can exit, so it is already 1 when the third
  // worker has been made. "two" adds the second when the pool stops.
  EXPECT_EQ(ended.load(), 1);
  pool->Stop();
  EXPECT_EQ(ended.load(), 2);
}

// Keeps each notice as topic and error text, locked because a bus may be called from several
// threads.
class RecordingBus final : public ErrorNotifyBus {
 public:
  void Publish(std::string_view topic, const clienterror::Error& err) override {
    std::lock_guard l(mu_);
    got_.emplace_back(std::string(topic), err.Text());
  }
  std::vector<std::pair<std::string, std::string>> Got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST(TransferWorkerNotifyTest, PublishesTheErrorsUsersCanActOn) {
  auto bus = std::make_shared<RecordingBus>();
  // Never started, so queue and work can be null; `ProcessErrr` is called directly from the test.
  BaseWorker w(runtime::Context::Background(), nullptr, nullptr, bus, "uploadFileTask", log::Logger());
  EXPECT_TRUE(w.GetID().starts_with("uploadFileTask#"));
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(w.GetID().size(), std::string("uploadFileTask#").size() + 36);
  // Six calls, four notices: the empty error and the wrapped quota error publish nothing. EACCES
  // is found inside its wrapper and becomes the permission notice, ENOENT the missing-file one.
  w.ProcessErrr({});
  w.ProcessErrr(vesk::veskerror::ErrQuotaExhausted);
  w.ProcessErrr(clienterror::Wrap(vesk::veskerror::ErrNetworkFailed, vesk::veskerror::ErrQuotaExhausted, "x"));
  w.ProcessErrr(vesk::veskerror::ErrNetworkFailed);
  w.ProcessErrr(clienterror::Wrap(vesk::veskerror::ErrUnkonwn, fs::NewPathError("open", "/a", EACCES), "upload"));
  w.ProcessErrr(fs::NewPathError("stat", "/a/b", ENOENT));
  const auto got = bus->Got();
  using P = std::pair<std::string, std::string>;
  // A wrapped drive value is not the value; OS failures are found when wrapped.
  EXPECT_EQ(got, (std::vector<P>{{"ErrorNotify", "QuotaExhausted"},
                                 {"ErrorNotify", "ErrNetworkFailed"},
                                 {"ErrorNotify", "LocalFileNoPermission"},
                                 {"ErrorNotify", "LocalFileNoExisted"}}));
}

TEST(HandOffQueueTest, SendReturnsOnlyOnceTakenAndWaitsEndWithContextOrClose) {
  HandOffQueue q;
  EXPECT_EQ(q.TryReceive(), nullptr);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::atomic<long> tid{0};
  // -1 means that `Send` hasn't returned; 0 and 1 are its two results. The value must still be -1
  // while the sender sleeps, and turn to 1 after the task is taken.
  std::atomic<int> sent{-1};
  std::thread sender([&] {
    tid = gettid();
    sent = q.Send(ctx, T("a")) ? 1 : 0;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return tid.load() != 0 && testutil::ThreadAsleep(tid.load()); }));
  EXPECT_EQ(sent.load(), -1);
  auto got = q.TryReceive();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetTaskID(), "a");
  sender.join();
  EXPECT_EQ(sent.load(), 1);
  // A cancelled sender withdraws its task.
  std::thread withdrawn([&] { EXPECT_FALSE(q.Send(ctx, T("b"))); });
  // May fall before or during the wait in `Send`; both must fail and leave no task behind, which
  // the empty queue then confirms.
  cancel();
  withdrawn.join();
  EXPECT_EQ(q.TryReceive(), nullptr);
  // Close ends a waiting receiver, and later sends fail.
  std::thread receiver([&] { EXPECT_EQ(q.Receive(runtime::Context::Background()), nullptr); });
  // Likewise may come before or during `Receive`, and either way the receiver gets null.
  q.Close();
  receiver.join();
  EXPECT_FALSE(q.Send(runtime::Context::Background(), T("c")));
}

class TransferWorkerMetricTest : public testutil::MeterCaptureTest {};

TEST_F(TransferWorkerMetricTest, CountsLiveWorkersWithTheContextsLabels) {
  auto ctx = runtime::WithValue(runtime::Context::Background(), kDomainIDKey, std::string("dom"));
  ctx = runtime::WithValue(ctx, kUserIDKey, std::string("usr"));
  ctx = runtime::WithValue(ctx, kActionKey, model::TransferAction::kDownload);
  {
    WorkerPool pool(
        ctx,
        [](const runtime::Context& c, HandOffQueuePtr q) -> WorkerPtr {
          return std::make_shared<BaseWorker>(c, std::move(q), nullptr, nullptr, "downloadFileTask", log::Logger());
        },
        1, log::Logger());
    // Brings up a worker without a task, which is enough to be counted.
    pool.TryAddWorker();
    // The start must be recorded before the pool stops, so that the two points can be told apart:
    // +1 for the start, then -1 for the exit.
    ASSERT_TRUE(testutil::WaitUntil([&] { return reader_->Points("worker").size() == 1; }));
    pool.Stop();
  }
  const auto points = reader_->Points("worker");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].meter, "datatransfer");
  EXPECT_EQ(std::get<std::int64_t>(points[0].value), 1);
  EXPECT_EQ(std::get<std::int64_t>(points[1].value), -1);
  // The label names are not simply the context keys: the value under "UserID" is reported as
  // "userID", and the action appears as text.
  EXPECT_EQ(points[0].attributes,
            (runtime::Attributes{runtime::StringAttr("DomainID", "dom"), runtime::StringAttr("userID", "usr"),
                                 runtime::StringAttr("Action", "download"), runtime::StringAttr("WorkerType", "")}));
}

}  // namespace
}  // namespace sylvane::datatransfer::worker
