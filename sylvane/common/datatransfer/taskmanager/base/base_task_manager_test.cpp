/*
 * Drives the base manager, its progress loop and the transfer callback on a temporary folder, with
 * a clock that the test moves by hand. Tests of reports either call ProcessTaskProgress before
 * Start, so that a finished report waits for the delivery threads, or advance the clock and let
 * the loop's timer cause one. Reports arrive on other threads, so a test waits for a count or for
 * AwaitReports before it reads a ReportLog. Worker events are played by calling
 * ManagerTransferCallback on the test thread.
 */
#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/taskmanager/base/base_test_util.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/taskmanager/base/manager_callback.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

using model::TaskState;
using model::TransferAction;
using namespace std::chrono_literals;
using basetest::BaseTaskManagerTest;
using basetest::CountingCallback;
using basetest::ReportLog;

// Ids come from a counter, not from the function or the interval, so equal subscriptions stay two
// entries. The report built before Start is pending in both handlers and reaches the log twice,
// once through each delivery thread.
TEST_F(BaseTaskManagerTest, TwoSubscriptionsOfOneFunctionAndIntervalAreKeptApart) {
  auto tm = Make();
  ReportLog a;
  auto fn = a.Fn();
  auto& loop = tm->Progress();
  const auto first = loop.Subscribe(1s, fn);
  const auto second = loop.Subscribe(1s, fn);
  EXPECT_NE(first, second);
  clock_->Advance(1s);
  loop.ProcessTaskProgress(kModePeriod);
  loop.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return a.Count() == 2; }));

  loop.Unsubscribe(first);
  clock_->WaitForPending(1);
  clock_->Advance(1s);
  AwaitReports(loop, 2);
  EXPECT_EQ(a.Count(), 3u);  // the second subscription still hears
}

// At ticks 1 and 2 the slower subscriber's due time of 3 s is still ahead; at tick 3 the clock
// equals it, which counts as due: three reports against one. With nothing running a report still
// goes out, with an empty task list.
TEST_F(BaseTaskManagerTest, TickDeliversToSubscribersWhoseIntervalIsDue) {
  auto tm = Make();
  auto& loop = tm->Progress();
  ReportLog everySecond, everyThree;
  loop.Subscribe(1s, everySecond.Fn());
  loop.Subscribe(3s, everyThree.Fn());
  loop.Start();
  for (int i = 1; i <= 3; ++i) {
    // The loop arms one timer per tick, so one must be pending before the clock moves. The await
    // then keeps report i from being replaced by the next before it is delivered.
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(1s);
    AwaitReports(loop, i);
  }
  EXPECT_EQ(everySecond.Count(), 3u);
  EXPECT_EQ(everyThree.Count(), 1u);
  EXPECT_TRUE(everySecond.Last().Tasks.empty());
  EXPECT_EQ(everySecond.Last().TotalSpeed, 0);
}

// The clock stands still here, so an interval of one hour is never due: what this subscriber hears
// comes from the retry signal, which skips the interval check.
TEST_F(BaseTaskManagerTest, RetryReportsToEverySubscriberAtOnceAndFinishedTasksShowOnce) {
  auto tm = Make();
  auto& loop = tm->Progress();
  ReportLog slow;
  loop.Subscribe(1h, slow.Fn());
  // Sets kRetry whatever the Error is, so that Publish, which runs after it, wakes the loop.
  ManagerTransferCallback cb(*tm, [](model::TransferTask& t) { t.State = TaskState::kRetry; });
  auto done = Stored(*tm, "done.bin", 10);
  auto retried = Stored(*tm, "retried.bin", 20);
  cb.OnTaskBegin(*done);
  cb.OnTaskBegin(*retried);
  done->TransferredSize = 10;
  cb.OnTaskComplete(*done);
  loop.Start();
  retried->Error = ::sylvane::vesk::veskerror::ErrServiceUnavailable;
  cb.OnTaskCanceled(*retried);  // goes to Retry

  ASSERT_TRUE(testutil::WaitUntil([&] { return slow.Count() == 1; }));
  const auto report = slow.Last();
  ASSERT_EQ(report.Tasks.size(), 1u);  // the completed one; the retried one left
  EXPECT_EQ(report.Tasks[0]->Task->TaskID, done->TaskID);
  EXPECT_EQ(report.Tasks[0]->Task->State, TaskState::kCompleted);
  EXPECT_EQ(report.TotalSpeed, 0);

  // The first report swapped the finished map out, so this second signal finds it empty.
  loop.Publish(*retried);
  ASSERT_TRUE(testutil::WaitUntil([&] { return slow.Count() == 2; }));
  EXPECT_TRUE(slow.Last().Tasks.empty());  // shown once only
}

TEST_F(BaseTaskManagerTest, RunningTaskSpeedFollowsBytesMoved) {
  auto tm = Make();
  auto& loop = tm->Progress();
  ReportLog log;
  loop.Subscribe(1s, log.Fn());
  ManagerTransferCallback cb(*tm, nullptr);
  auto t = Stored(*tm, "a.bin", 1 << 20);
  cb.OnTaskBegin(*t);
  // Written to the live record without a RefreshProcessing, as listings take the live byte count.
  // 4000 bytes over the one second that follows give a speed of 4000, and with one running task
  // the total is the same.
  t->TransferredSize = 4000;
  clock_->Advance(1s);
  loop.ProcessTaskProgress(kModePeriod);
  loop.Start();
  AwaitReports(loop, 1);
  ASSERT_EQ(log.Count(), 1u);
  ASSERT_EQ(log.Last().Tasks.size(), 1u);
  EXPECT_EQ(log.Last().Tasks[0]->Speed, 4000);
  EXPECT_EQ(log.Last().TotalSpeed, 4000);
}

// The order of steps is checked from the inside: the failure lambda and the counting callback
// record what they see at the moment they are called.
TEST_F(BaseTaskManagerTest, CallbacksKeepRowsRegistryAndCounters) {
  auto tm = Make(TransferAction::kUpload);
  TaskState seenByFailureProcessing = TaskState::kWaiting;
  bool stillRunning = true;
  ManagerTransferCallback cb(*tm, [&](model::TransferTask& t) {
    seenByFailureProcessing = t.State;
    stillRunning = tm->WithProcessing(t.TaskID, [](model::TransferTask&) {});
    t.State = TaskState::kFail;
  });
  auto counting = std::make_shared<CountingCallback>();
  tm->RegisterTransferCallback(counting);
  tm->RegisterTransferCallback(counting);  // one entry
  std::vector<std::string> own;
  auto t = Stored(*tm, "x.bin", 300);
  t->Callback = std::make_shared<model::TaskCallback>();
  t->Callback->OnTaskBegin = [&](model::TransferTask&) { own.push_back("begin"); };
  t->Callback->OnFileComplete = [&](model::TransferTask&) { own.push_back("complete"); };

  cb.OnTaskBegin(*t);
  EXPECT_EQ(counting->begun.load(), 1);
  EXPECT_TRUE(counting->runningAtBegin.load());
  ASSERT_EQ(tm->GetProcessingTaskList().size(), 1u);

  t->ActionID = "act-1";
  t->CloudFileID = "file-1";
  t->LocalSha1 = std::string(40, 'A');
  cb.OnFileCreated(*t);
  auto row = tm->TaskDao().GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->ActionID, "act-1");
  EXPECT_EQ((*row)->CloudFileID, "file-1");
  EXPECT_EQ((*row)->LocalSha1, std::string(40, 'A'));

  model::TransferPart part;
  part.ActionID = "act-1";
  part.PartNumber = 1;
  part.Size = 300;
  cb.OnPartCompleted(ctx_, *t, part);
  auto parts = tm->PartDao().ListPart(ctx_, "act-1");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->size(), 1u);

  // Stays at 120 through completion, while the counters below show 300: a completed task counts
  // with its Size.
  t->TransferredSize = 120;
  EXPECT_EQ(tm->GetStatistics().TransferredSize, 120);
  cb.OnTaskComplete(*t);
  EXPECT_EQ(t->State, TaskState::kCompleted);
  EXPECT_TRUE(tm->GetProcessingTaskList().empty());
  EXPECT_EQ(counting->completed.load(), 1);
  EXPECT_EQ(own, (std::vector<std::string>{"begin", "complete"}));
  const auto sizes = tm->GetTransferredSize();
  EXPECT_EQ(sizes.FromStart, 300);
  EXPECT_EQ(sizes.History, 0);
  EXPECT_EQ(tm->GetHistoryCount(), 0);
  const auto st = tm->GetStatistics();  // the row is still stored
  EXPECT_EQ(st.TransferredSize, 300);
  // 300 completed bytes plus the 300 of the row that is still stored.
  EXPECT_EQ(st.TotalSize, 300 + 300);
  EXPECT_EQ(st.TaskCount, 0) << "a finished task is no work left, though its row is not deleted yet";

  auto failing = Stored(*tm, "y.bin", 5);
  cb.OnTaskBegin(*failing);
  failing->Error = ::sylvane::vesk::veskerror::ErrForbidden;
  cb.OnTaskCanceled(*failing);
  // Cancel leaves State alone until the failure processing runs and calls the registered callbacks
  // after it, so the lambda sees kProcessing and the counting callback kFail.
  EXPECT_EQ(seenByFailureProcessing, TaskState::kProcessing);
  EXPECT_FALSE(stillRunning);  // out of the registry before failure processing
  EXPECT_EQ(counting->stateAtCancel.load(), TaskState::kFail);

  // The count stays at 2, from x.bin and the first begin of y.bin; the third begin goes unheard.
  tm->UnregisterTransferCallback(counting.get());
  cb.OnTaskBegin(*failing);
  EXPECT_EQ(counting->begun.load(), 2);
}

// A task made again for the same file gets the same id, and create_time tells the two apart. The
// old record's update matches no row, ends in ErrorTaskNotFound and is not logged.
TEST_F(BaseTaskManagerTest, FileCreatedLeavesARowMadeAgainAlone) {
  auto tm = Make(TransferAction::kDownload);
  ManagerTransferCallback cb(*tm, nullptr);
  auto old = Stored(*tm, "z.bin", 7);
  ASSERT_FALSE(tm->TaskDao().DeleteTransferTask(ctx_, *old));
  // Gives the second record a later create_time; with equal times the stale update would match the
  // new row.
  clock_->Advance(1s);
  auto again = Upload(old->LocalPath, 7);
  ASSERT_FALSE(tm->TaskDao().InsertTransferTask(ctx_, *again));
  ASSERT_EQ(again->TaskID, old->TaskID);
  old->ActionID = "stale";
  cb.OnFileCreated(*old);
  auto row = tm->TaskDao().GetTransferTask(ctx_, old->TaskID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->ActionID, "");
  EXPECT_FALSE(Logged("DownloadOnFileCreated"));  // no failure either
}

// Two completed counts are kept apart: the statistics fall back to zero once no row is stored,
// while FromStart keeps its 1000. Before the delete the total is 1000 completed plus 50 stored.
TEST_F(BaseTaskManagerTest, StatisticsStartAgainWhenTheStoreIsEmpty) {
  auto tm = Make();
  tm->AddCompleted(1000);
  auto t = Stored(*tm, "w.bin", 50);
  EXPECT_EQ(tm->GetStatistics().TotalSize, 1050);
  ASSERT_FALSE(tm->TaskDao().DeleteTransferTask(ctx_, *t));
  const auto st = tm->GetStatistics();
  EXPECT_EQ(st.TaskCount, 0);
  EXPECT_EQ(st.TransferredSize, 0);
  EXPECT_EQ(st.TotalSize, 0);
  EXPECT_EQ(tm->GetTransferredSize().FromStart, 1000);
}

// The pause is laid over the listing and not written to the row: the second listing reads 0 again
// with no store call in between.
TEST_F(BaseTaskManagerTest, ListingReadsPausedWhileAllArePaused) {
  auto tm = Make();
  Stored(*tm, "p.bin", 1);
  tm->SetAllPaused(true);
  auto list = tm->ListTask(ctx_, dao::ListTaskOption{});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Paused, 1);
  tm->SetAllPaused(false);
  list = tm->ListTask(ctx_, dao::ListTaskOption{});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0]->Paused, 0);
}

// Make leaves history off unless asked. Count and size come from the history rows, here a single
// one of 77 bytes.
TEST_F(BaseTaskManagerTest, HistorySizesWhenHistoryIsOn) {
  auto tm = Make(TransferAction::kDownload, true);
  ASSERT_NE(tm->HistoryDao(), nullptr);
  auto t = Upload((dir_ / "h.bin").string(), 77);
  t->TaskID = "h1";
  ASSERT_TRUE(tm->HistoryDao()->InsertHistory(ctx_, model::GetHistoryEntry(*t)).has_value());
  EXPECT_EQ(tm->GetHistoryCount(), 1);
  EXPECT_EQ(tm->GetTransferredSize().History, 77);
}

// An error made by New on ErrNotFound still counts as that refusal although its message differs,
// while Plain only wraps it and leaves the task retryable. No error at all also allows a retry.
TEST(NeedRetryTaskTest, OnlyTheRefusalValuesThemselvesEndRetries) {
  namespace ve = ::sylvane::vesk::veskerror;
  struct Case {
    clienterror::Error err;
    bool retry;
  };
  const std::vector<Case> cases = {
      {nullptr, true},
      {ve::ErrNotFound, false},
      {ve::ErrForbidden, false},
      {ve::ErrFileSizeExceedUploadLimit, false},
      {ve::ErrForbiddenFileInTrashedFolder, false},
      {clienterror::New(ve::ErrNotFound, "gone"), false},
      {clienterror::Plain("while reading", ve::ErrNotFound), true},
      {ve::ErrServiceUnavailable, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    model::TransferTask t;
    t.Error = cases[i].err;
    EXPECT_EQ(BaseTaskManager::NeedRetryTask(t), cases[i].retry) << "case " << i;
  }
}

// A damaged store is set aside and made anew (see the damaged-store tests);
// a folder that cannot hold one fails the construction.
TEST_F(BaseTaskManagerTest, UnopenableStoreFailsConstruction) {
  // Only the parent is created; a plain file then takes the folder's own name, so no store can be
  // opened beneath it.
  std::filesystem::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the folder goes";
  BaseOptions o;
  o.Logger = logger_;
  o.Clock = clock_;
  auto tm = BaseTaskManager::New(dir_.string(), o, TransferAction::kUpload);
  EXPECT_FALSE(tm.has_value());
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
