/*
 * Drives the store-backed, in-memory and scan schedulers through real pull threads and worker
 * pools, on top of a fake task table and a fake clock. A test adds rows, starts a scheduler and
 * then judges it by two records: the listings the table was asked for and the task IDs the workers
 * ran. Ticks and retry pauses pass only when a test advances the clock, so each test first waits
 * for a visible effect (a listing count, a pending timer, a sleeping pull thread) before it takes
 * the next step. Workers can remove the row they ran, which makes later listings shorter, just as
 * a finished transfer would.
 */
#include "sylvane/common/datatransfer/scheduler/task_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::scheduler {
namespace {

using namespace std::chrono_literals;
using model::TaskState;
using model::TransferAction;
using model::TransferTask;
using model::TransferTaskPtr;

// The one error the fake table returns, for a failed listing as well as for a failed priority
// mark.
SYLVANE_ERROR_CODE(ErrStoreBroken);

// One recorded listing; states and offset repeat what opt holds so that the checks read shorter.
struct ListCall {
  std::vector<TaskState> states;
  int offset = 0;
  ListTaskOption opt;
};

// The task table in creation order, filtered as the store filters it.
class FakeFileStore final : public FileTaskSource {
 public:
  // With the default due time, the clock's zero point, a row counts as due whenever the fake clock
  // stands later than that. The returned pointer is the stored row itself, not a copy.
  TransferTaskPtr Add(std::string id, TaskState state, runtime::SysTime due = {}, int priority = 0,
                      TransferAction action = TransferAction::kUpload) {
    auto t = std::make_shared<TransferTask>();
    t->TaskID = std::move(id);
    t->State = state;
    t->NextRetryTime = due;
    t->Priority = priority;
    t->Action = action;
    std::lock_guard l(mu_);
    rows_.push_back(t);
    return t;
  }
  // Removes the row; false when it was gone already.
  bool Take(const std::string& id) {
    std::lock_guard l(mu_);
    // Search and removal happen under one lock, so of two workers handed the same row exactly one
    // gets true.
    return std::erase_if(rows_, [&](const auto& t) { return t->TaskID == id; }) > 0;
  }
  clienterror::Result<std::vector<TransferTaskPtr>> ListTransferTask(const runtime::Context&,
                                                                     const ListTaskOption& opt) override {
    // The hook is moved out under the lock but called after it is released, so it may pause the
    // scheduler or call the store without deadlocking on mu_.
    std::function<void()> hook;
    std::vector<TransferTaskPtr> out;
    {
      std::lock_guard l(mu_);
      // Recorded before the failure check, so CallCount also counts listings that fail.
      calls_.push_back({opt.States, opt.Offset, opt});
      if (fail_) return std::unexpected(ErrStoreBroken);
      std::vector<TransferTaskPtr> match;
      for (const auto& t : rows_) {
        if (!opt.States.empty() && std::find(opt.States.begin(), opt.States.end(), t->State) == opt.States.end()) {
          continue;
        }
        if (opt.Paused && t->Paused != *opt.Paused) continue;
        if (opt.Action && t->Action != *opt.Action) continue;
        // Strictly before: a row due exactly at the asked time is left out.
        if (opt.NextRetryTime && !(t->NextRetryTime < *opt.NextRetryTime)) continue;
        match.push_back(t);
      }
      if (opt.Order == TaskOrder::kStateThenPriorityAsc) {
        // A stable sort keeps creation order among rows with equal state and priority.
        std::stable_sort(match.begin(), match.end(), [](const auto& a, const auto& b) {
          return std::pair(a->State, a->Priority) < std::pair(b->State, b->Priority);
        });
      }
      // The offset counts filtered rows, not table rows, so a row that leaves the filter moves all
      // later ones forward by one. A limit of zero or less means no limit.
      for (std::size_t i = static_cast<std::size_t>(opt.Offset);
           i < match.size() && (opt.Limit <= 0 || out.size() < static_cast<std::size_t>(opt.Limit)); ++i) {
        out.push_back(match[i]);
      }
      // Fires only for a listing of exactly this one state; the exchange empties afterList_, so
      // the hook cannot run a second time.
      if (afterList_ && opt.States == std::vector<TaskState>{afterListState_})
        hook = std::exchange(afterList_, nullptr);
    }
    if (hook) hook();
    return out;
  }
  // A failing mark changes and records nothing. A successful one writes to the shared row, so the
  // new priority counts in the next sorted listing: a row marked -1 comes first within its state
  // until a worker takes it.
  clienterror::Error SetTaskPriority(const runtime::Context&, const TransferTask& task, int priority) override {
    std::lock_guard l(mu_);
    if (failPriority_) return ErrStoreBroken;
    for (auto& t : rows_) {
      if (t->TaskID == task.TaskID) t->Priority = priority;
    }
    priorityMarks_.push_back(task.TaskID);
    return {};
  }

  std::vector<ListCall> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t CallCount() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  std::vector<std::string> PriorityMarks() const {
    std::lock_guard l(mu_);
    return priorityMarks_;
  }
  void SetFail(bool f) {
    std::lock_guard l(mu_);
    fail_ = f;
  }
  void SetFailPriority(bool f) {
    std::lock_guard l(mu_);
    failPriority_ = f;
  }
  // Runs once, after the next listing of `state`, outside the store's lock.
  void AfterNextList(TaskState state, std::function<void()> fn) {
    std::lock_guard l(mu_);
    afterListState_ = state;
    afterList_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  std::vector<TransferTaskPtr> rows_;
  std::vector<ListCall> calls_;
  std::vector<std::string> priorityMarks_;
  std::function<void()> afterList_;
  TaskState afterListState_ = TaskState::kWaiting;
  bool fail_ = false;
  bool failPriority_ = false;
};

// Waits until the running scheduler's pull thread blocks (at the gate, on
// the signal queue or in the pool).
bool PullThreadAsleep() {
  // Exactly one thread of that name is required, so a thread still lingering from an earlier
  // scheduler keeps this waiting. A true result says that the thread sleeps, not where it does.
  return testutil::WaitUntil([] {
    const auto tids = testutil::ThreadsNamed("dt-sched-pull");
    return tids.size() == 1 && testutil::ThreadAsleep(tids[0]);
  });
}

// What the workers ran, in order.
class Ran {
 public:
  void Add(const std::string& id) {
    std::lock_guard l(mu_);
    ids_.push_back(id);
  }
  std::vector<std::string> Ids() const {
    std::lock_guard l(mu_);
    return ids_;
  }
  bool Has(const std::string& id) const {
    // Works on the copy from Ids(), which takes the lock itself; locking here as well would
    // deadlock, as the mutex is not recursive.
    auto ids = Ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// Workers that record the task and, with `finish`, take it out of the store
// as a finished transfer does.
worker::WorkerFactory RecordingWorkers(Ran& ran, std::shared_ptr<FakeFileStore> store, bool finish) {
  // The recorder is captured by reference and must outlive the scheduler; the tests use the
  // fixture's ran_, which outlives their local schedulers. Without finish the row stays listed,
  // and another pass may run it again.
  return [&ran, store, finish](const runtime::Context& c, worker::HandOffQueuePtr q) {
    return std::make_shared<worker::BaseWorker>(
        c, std::move(q),
        [&ran, store, finish](const runtime::Context&, const worker::TaskPtr& t) {
          // A finishing worker claims the row first, as the store's
          // conditional update does: a second hand-over of it finds none.
          if (!finish || store->Take(t->GetTaskID())) ran.Add(t->GetTaskID());
        },
        nullptr, "uploadFileTask", log::Logger());
  };
}

// Shared clock, table and recorder; gtest builds a new fixture for each test, so no rows or
// recorded calls carry over.
class SchedulerTest : public ::testing::Test {
 protected:
  // Every scheduler gets the fake clock through this context, so its 20 s tick and 1 s retry pause
  // never cost real time.
  runtime::Context Ctx() const { return runtime::Context::Background(clock_); }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<FakeFileStore> store_ = std::make_shared<FakeFileStore>();
  Ran ran_;
};

// Rows left in Processing belong to an earlier run, so the first pass takes them; in a later pass
// such a row is one that a worker of this run may be busy with.
TEST_F(SchedulerTest, ProcessingRowsArePickedUpOnlyByTheFirstPass) {
  store_->Add("p1", TaskState::kProcessing);
  store_->Add("w1", TaskState::kWaiting);
  store_->Add("r1", TaskState::kRetry);
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 3,
                                log::Logger());
  s->Start();
  // All three having run means that the first pass is already past Processing and Waiting, so it
  // cannot pick up the rows added next.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Ids().size() == 3; }));
  store_->Add("p2", TaskState::kProcessing);
  store_->Add("w2", TaskState::kWaiting);
  // The base scheduler needs no task here, only the wake-up: the pass finds w2 by listing the
  // table.
  s->PushTask(nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Has("w2"); }));
  s->Stop();
  EXPECT_FALSE(ran_.Has("p2"));
  const auto calls = store_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().states, std::vector<TaskState>{TaskState::kProcessing});
  const auto firstWaiting =
      std::find_if(calls.begin(), calls.end(), [](const ListCall& c) { return c.states[0] == TaskState::kWaiting; });
  // base() of the reverse iterator points one past the last Processing listing. For the order P,
  // P, W it gives index 2, equal to the first Waiting index, and passes; for P, W, P it would give
  // 3 against 1 and fail.
  const auto lastProcessing = std::find_if(calls.rbegin(), calls.rend(), [](const ListCall& c) {
                                return c.states[0] == TaskState::kProcessing;
                              }).base();
  EXPECT_LE(lastProcessing - calls.begin(), firstWaiting - calls.begin());
  // Every listing asks for one state of unpaused, due upload tasks, oldest first.
  for (const auto& c : calls) {
    ASSERT_EQ(c.states.size(), 1u);
    EXPECT_EQ(c.opt.Paused, 0);
    EXPECT_EQ(c.opt.Action, TransferAction::kUpload);
    EXPECT_EQ(c.opt.Order, TaskOrder::kCreateIDAsc);
    EXPECT_EQ(c.opt.Limit, 50);
    // The clock is never advanced in this test, so the due limit of each listing equals the
    // current time.
    EXPECT_EQ(c.opt.NextRetryTime, clock_->Now());
  }
}

TEST_F(SchedulerTest, PassPagesByOffsetCountingEveryHandedTask) {
  // 120 rows make two full pages and one of 20.
  for (int i = 0; i < 120; ++i) store_->Add("w" + std::to_string(i), TaskState::kWaiting);
  // Tasks stay Waiting: every page is handed over and the offset moves on.
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, false), 4,
                                log::Logger());
  s->Start();
  // The first Retry listing shows that the pass is through with Waiting, so the list of Waiting
  // offsets is complete.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto calls = store_->Calls();
    return std::any_of(calls.begin(), calls.end(), [](const ListCall& c) { return c.states[0] == TaskState::kRetry; });
  }));
  // The last hand-over may still be on its way into the worker.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Ids().size() == 120; }));
  s->Stop();
  std::vector<int> waitingOffsets;
  for (const auto& c : store_->Calls()) {
    if (c.states[0] == TaskState::kWaiting) waitingOffsets.push_back(c.offset);
  }
  // The offset grows by the tasks handed over: 50, 50, then 20. The short third page does not end
  // the state; only the empty page at offset 120 does.
  EXPECT_EQ(waitingOffsets, (std::vector<int>{0, 50, 100, 120}));
}

TEST_F(SchedulerTest, AFutureRetryWaitsForTheTickAfterItsTime) {
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                log::Logger());
  // Due 30 s after the start, so the tick at 20 s must miss it and the one at 40 s must find it.
  store_->Add("later", TaskState::kRetry, clock_->Now() + 30s);
  s->Start();
  // First pass: one empty page per state.
  ASSERT_TRUE(testutil::WaitUntil([&] { return store_->CallCount() == 3; }));
  // The ticker has to have its timer set before the clock moves, or the advance would not reach
  // it.
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(20s);
  // Three listings from the first pass plus two from the second, which no longer asks for
  // Processing.
  ASSERT_TRUE(testutil::WaitUntil([&] { return store_->CallCount() == 5; }));
  EXPECT_FALSE(ran_.Has("later"));
  clock_->Advance(20s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Has("later"); }));
  s->Stop();
}

// A failed pass is retried after one second on the clock, or at once when somebody signals; both
// ways are tried here.
TEST_F(SchedulerTest, ListingErrorWaitsForASignalOrASecond) {
  testutil::ScopedLogCapture logs;
  store_->SetFail(true);
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                log::Logger());
  s->Start();
  // The ticker and the pause after the failure.
  ASSERT_TRUE(clock_->WaitForPending(2));
  // The error ends the whole pass: the first state failed, and the other two were not asked for.
  EXPECT_EQ(store_->CallCount(), 1u);
  // One second ends the retry pause but is far short of the 20 s tick, so the second listing can
  // only come from the retry.
  clock_->Advance(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return store_->CallCount() == 2; }));
  ASSERT_TRUE(clock_->WaitForPending(2));
  EXPECT_EQ(store_->CallCount(), 2u);
  // The clock stands still here, so only the signal can bring on the third listing.
  s->PushTask(nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return store_->CallCount() == 3; }));
  store_->SetFail(false);
  store_->Add("w", TaskState::kWaiting);
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Has("w"); }));
  s->Stop();
  const auto msgs = logs.sink().Messages();
  // One message for each failed pass: the first, the one after the second on the clock and the
  // signalled one. The fourth pass succeeds and logs none.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "PullTaskFailed"), 3);
}

// The pause takes effect between reading a page and handing it over. That page must be dropped and
// read again after the resume, since its rows may have changed in the meantime.
TEST_F(SchedulerTest, PauseDuringAPageRestartsTheStateFromOffsetZero) {
  for (int i = 0; i < 3; ++i) store_->Add("w" + std::to_string(i), TaskState::kWaiting);
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                log::Logger());
  // The first page comes back just as the pause lands.
  store_->AfterNextList(TaskState::kWaiting, [&] { s->Gate().Pause(); });
  // Processing is listed ahead of Waiting, so this row runs before the gate closes and shows that
  // the pass had begun.
  store_->Add("p", TaskState::kProcessing);
  s->Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Has("p"); }));
  ASSERT_TRUE(PullThreadAsleep());
  // The page with the three Waiting rows had been read by now, yet none of them reached a worker.
  EXPECT_EQ(ran_.Ids(), std::vector<std::string>{"p"});
  s->PushTask(nullptr);  // queues a pass; it waits at the gate too
  // An Error converts to true when it holds an error, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(s->ResumeAll(Ctx()));
  // The row p and the three Waiting rows, each run once because the workers take them out of the
  // table.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Ids().size() == 4; }));
  s->Stop();
  std::vector<int> waitingOffsets;
  for (const auto& c : store_->Calls()) {
    if (c.states[0] == TaskState::kWaiting) waitingOffsets.push_back(c.offset);
  }
  // Guards the two index accesses below.
  ASSERT_GE(waitingOffsets.size(), 2u);
  EXPECT_EQ(waitingOffsets[0], 0);
  EXPECT_EQ(waitingOffsets[1], 0);
}

TEST(PausableTest, ResumeReachesAWaiterAndReleaseFreesForGood) {
  Pausable gate;
  // An open gate lets the caller through at once and reports that it did not wait.
  EXPECT_FALSE(gate.WaitResume());
  EXPECT_FALSE(gate.Resume());
  EXPECT_TRUE(gate.Pause());
  // The swap from 0 to 1 fails on a gate that is already paused, so only the first call reports a
  // change.
  EXPECT_FALSE(gate.Pause());
  // Whether the waiter got there before the resume or not, it never stays.
  std::thread waiter([&] { gate.WaitResume(); });
  // True whether or not the waiter has arrived, as the result tells only that the flag went from 1
  // to 0.
  EXPECT_TRUE(gate.Resume());
  waiter.join();
  // Many waiters, one release.
  gate.Pause();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { gate.WaitResume(); });
  gate.Release();
  // A waiter that Release failed to free would hang the test here.
  for (auto& w : waiters) w.join();
  EXPECT_FALSE(gate.IsPaused());
  gate.Pause();
  EXPECT_FALSE(gate.WaitResume());  // released: never waits again
}

TEST_F(SchedulerTest, PausedPassHandsNothingOverAndStopEndsIt) {
  {
    auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                  log::Logger());
    s->Start();
    // Lets the first pass finish its three empty listings before the pause, so that any further
    // listing shows in the count.
    ASSERT_TRUE(testutil::WaitUntil([&] { return store_->CallCount() == 3; }));
    EXPECT_FALSE(s->PauseAll(Ctx()));
    store_->Add("w", TaskState::kWaiting);
    s->PushTask(nullptr);
    ASSERT_TRUE(clock_->WaitForPending(1));
    // The pushed signal has woken the pull thread; waiting until it sleeps again gives a wrongly
    // started pass time to show up in the count.
    ASSERT_TRUE(PullThreadAsleep());
    clock_->Advance(20s);  // a paused scheduler's tick sends nothing
    ASSERT_TRUE(PullThreadAsleep());
    EXPECT_EQ(store_->CallCount(), 3u);
    s->Stop();
    EXPECT_TRUE(s->IsStopped());
    EXPECT_FALSE(ran_.Has("w"));
    // Nothing happens after the stop.
    s->PushTask(nullptr);
    // After the stop these calls still return without an error; they just have no effect.
    EXPECT_FALSE(s->ResumeAll(Ctx()));
    EXPECT_FALSE(s->ResumeTask(Ctx(), "w"));
    EXPECT_FALSE(s->PauseAll(Ctx()));
    // Stop is final: a second Start must not bring on another pass.
    s->Start();
    EXPECT_EQ(store_->CallCount(), 3u);
    // Its threads are gone (a joined thread may linger a moment in the list).
    EXPECT_TRUE(testutil::WaitUntil([] {
      return testutil::ThreadsNamed("dt-sched-pull").empty() && testutil::ThreadsNamed("dt-sched-tick").empty();
    }));
  }
}

TEST_F(SchedulerTest, StopEndsAPassBlockedInPush) {
  // Declared before the scheduler because its workers write to it by reference until they are
  // stopped.
  std::atomic<bool> inside{false};
  worker::WorkerFactory blocking = [&](const runtime::Context& c, worker::HandOffQueuePtr q) {
    return std::make_shared<worker::BaseWorker>(
        c, std::move(q),
        [&](const runtime::Context& ctx, const worker::TaskPtr&) {
          inside = true;
          // Returns only once the context is cancelled, so Stop has to cancel before it waits for
          // the workers; the other way round it would hang.
          ctx.Done().Wait();  // a transfer that ends only when stopped
        },
        nullptr, "uploadFileTask", log::Logger());
  };
  store_->Add("a", TaskState::kWaiting);
  store_->Add("b", TaskState::kWaiting);
  // With a single worker held by the first task, the pool has nobody to take the second.
  auto s = NewFileTaskScheduler(Ctx(), store_, TransferAction::kUpload, blocking, 1, log::Logger());
  s->Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return inside.load(); }));
  s->Stop();  // the pass waits in the pool's Push for "b"
  EXPECT_TRUE(s->IsStopped());
}

TEST_F(SchedulerTest, MemoryVariantHandsOutOneMarkedTaskAtATime) {
  // Added first but expected last: state sorts before priority, and Waiting comes before Retry.
  store_->Add("r", TaskState::kRetry);
  store_->Add("w-late", TaskState::kWaiting, {}, 3);
  store_->Add("w-first", TaskState::kWaiting, {}, 1);
  // Has the lowest priority value of the Waiting rows, so it would be handed out first if the
  // listing ignored the direction.
  store_->Add("other-direction", TaskState::kWaiting, {}, 0, TransferAction::kDownload);
  auto s = NewFileTaskMemScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                   log::Logger());
  s->Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Ids().size() == 3; }));
  s->Stop();
  // A task is handed out again until a worker claims it: count each once.
  auto marks = store_->PriorityMarks();
  // unique drops only neighbouring repeats: w-first, w-first, w-late, r becomes three entries. A
  // task that came back after another one would stay in the list and fail the check.
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  EXPECT_EQ(marks, (std::vector<std::string>{"w-first", "w-late", "r"}));
  for (const auto& c : store_->Calls()) {
    // Both states go into one listing, and Processing is never asked for, not even by the first
    // pass.
    EXPECT_EQ(c.states, (std::vector<TaskState>{TaskState::kWaiting, TaskState::kRetry}));
    EXPECT_EQ(c.opt.Limit, 1);
    EXPECT_EQ(c.opt.Offset, 0);
    EXPECT_EQ(c.opt.Order, TaskOrder::kStateThenPriorityAsc);
  }
  EXPECT_FALSE(ran_.Has("other-direction"));
}

// The mark comes before the hand-over, so a task that cannot be marked must not reach a worker;
// the pass counts as failed and is retried.
TEST_F(SchedulerTest, MemoryVariantHandsNothingOverWhenTheMarkFails) {
  testutil::ScopedLogCapture logs;
  store_->Add("w", TaskState::kWaiting);
  store_->SetFailPriority(true);
  auto s = NewFileTaskMemScheduler(Ctx(), store_, TransferAction::kUpload, RecordingWorkers(ran_, store_, true), 2,
                                   log::Logger());
  s->Start();
  // Two timers, the ticker and the retry pause, show that the pass has failed and ended.
  ASSERT_TRUE(clock_->WaitForPending(2));
  EXPECT_FALSE(ran_.Has("w"));
  store_->SetFailPriority(false);
  clock_->Advance(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran_.Has("w"); }));
  s->Stop();
  const auto msgs = logs.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "PullTaskFailed"), 1);
}

// Scan routing.
class RecordingScheduler final : public TaskScheduler {
 public:
  clienterror::Error PauseAll(const runtime::Context&) override { return {}; }
  // May run on a scan worker's thread, hence the lock. Unlike the null pushes made to the file
  // schedulers above, the task must be set, because its ID is read.
  void PushTask(const worker::TaskPtr& t) override {
    std::lock_guard l(mu_);
    pushed_.push_back(t->GetTaskID());
  }
  clienterror::Error ResumeAll(const runtime::Context&) override { return {}; }
  clienterror::Error ResumeTask(const runtime::Context&, const std::string&) override { return {}; }
  void SetRoutineCount(std::int32_t) override {}
  void Start() override {}
  void Stop() override {}
  clienterror::Error StopTask(const runtime::Context&, const std::string&) override { return {}; }
  bool IsStopped() const override { return false; }
  std::vector<std::string> Pushed() const {
    std::lock_guard l(mu_);
    return pushed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pushed_;
};

// The smallest task the scan scheduler can route: it looks at the kind, and the workers at the ID.
class ScanItem final : public worker::Task {
 public:
  ScanItem(std::string id, worker::TaskKind kind) : id_(std::move(id)), kind_(kind) {}
  std::string GetTaskID() const override { return id_; }
  worker::TaskKind Kind() const override { return kind_; }

 private:
  std::string id_;
  worker::TaskKind kind_;
};

// Lists nothing, so each state costs a pass exactly one call and the passes can be counted.
class CountingScanStore final : public ScanTaskSource {
 public:
  clienterror::Result<std::vector<worker::TaskPtr>> ListScanTask(const runtime::Context&,
                                                                 const ListTaskOption&) override {
    ++calls;
    return std::vector<worker::TaskPtr>{};
  }
  // Raised on the pull thread while the test thread reads it.
  std::atomic<int> calls{0};
};

TEST_F(SchedulerTest, ScanSchedulerRoutesFileTasksToTheFileScheduler) {
  auto files = std::make_shared<RecordingScheduler>();
  auto scans = std::make_shared<CountingScanStore>();
  // The worker factory may be null here because the source never lists a task to run.
  ScanTaskScheduler s(Ctx(), files, scans, worker::TaskKind::kUploadScan, nullptr, 2, log::Logger());
  auto file = std::make_shared<TransferTask>();
  file->TaskID = "u-file";
  s.PushTask(std::make_shared<worker::TransferTaskItem>(file));
  // A scan of the other direction must be ignored: it neither wakes this scheduler nor reaches the
  // file scheduler.
  s.PushTask(std::make_shared<ScanItem>("down-scan", worker::TaskKind::kDownloadScan));
  s.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return scans->calls.load() == 3; }));
  ASSERT_TRUE(PullThreadAsleep());
  // Still the three listings of the first pass. Had one of the two earlier pushes left a signal, a
  // second pass would have raised the count to five.
  EXPECT_EQ(scans->calls.load(), 3);
  EXPECT_EQ(files->Pushed(), std::vector<std::string>{"u-file"});
  s.PushTask(std::make_shared<ScanItem>("up-scan", worker::TaskKind::kUploadScan));
  // Later passes leave out Processing: two listings.
  ASSERT_TRUE(testutil::WaitUntil([&] { return scans->calls.load() == 5; }));
  s.Stop();
}

TEST_F(SchedulerTest, ScanWorkersHandTheirFileTasksBackThroughTheScheduler) {
  auto files = std::make_shared<RecordingScheduler>();
  class OneScan final : public ScanTaskSource {
   public:
    clienterror::Result<std::vector<worker::TaskPtr>> ListScanTask(const runtime::Context&,
                                                                   const ListTaskOption& opt) override {
      // Only the first Waiting page holds the folder; the empty page at the next offset ends the
      // paging.
      if (opt.States[0] != TaskState::kWaiting || opt.Offset > 0) return std::vector<worker::TaskPtr>{};
      return std::vector<worker::TaskPtr>{std::make_shared<ScanItem>("folder", worker::TaskKind::kDownloadScan)};
    }
  };
  ScanWorkerFactory scanWorkers = [](const runtime::Context& c, worker::HandOffQueuePtr q,
                                     std::function<void(const worker::TaskPtr&)> pushTask) {
    return std::make_shared<worker::BaseWorker>(
        c, std::move(q),
        [pushTask](const runtime::Context&, const worker::TaskPtr& scan) {
          auto file = std::make_shared<TransferTask>();
          file->TaskID = "d-in-" + scan->GetTaskID();
          pushTask(std::make_shared<worker::TransferTaskItem>(file));
        },
        nullptr, "downloadScan", log::Logger());
  };
  ScanTaskScheduler s(Ctx(), files, std::make_shared<OneScan>(), worker::TaskKind::kDownloadScan, scanWorkers, 10,
                      log::Logger());
  // The pool's label follows from the kind passed to the constructor.
  EXPECT_EQ(s.Pool().WorkerType(), "DownloadScan");
  s.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !files->Pushed().empty(); }));
  s.Stop();
  EXPECT_EQ(files->Pushed().front(), "d-in-folder");
}

}  // namespace
}  // namespace sylvane::datatransfer::scheduler
