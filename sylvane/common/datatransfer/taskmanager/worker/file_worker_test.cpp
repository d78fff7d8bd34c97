#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/datatransfer/worker/hand_off.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

using model::TaskState;

// Answers every transfer with a fixed error and notes the task it saw.
class ScriptedTransfer final : public upload::FileUploader, public download::FileDownloader {
 public:
  clienterror::Error Upload(const runtime::Context&, model::TransferTask& t) override { return Run(t); }
  clienterror::Error Download(const runtime::Context&, model::TransferTask& t) override { return Run(t); }

  clienterror::Error answer;
  std::atomic<int> calls{0};
  std::atomic<int> pausedSeen{0};
  std::function<void()> onRun;  // set before the task is handed over

 private:
  clienterror::Error Run(model::TransferTask& t) {
    pausedSeen = t.Paused;
    ++calls;
    if (onRun) onRun();
    return answer;
  }
};

class NoParts final : public policy::UploadPartSource {
 public:
  clienterror::Result<::sylvane::vesk::v2::PartPage> ListUploadPart(const runtime::Context&, const model::TransferTask&,
                                                                    std::int32_t, int) override {
    return std::unexpected(clienterror::Plain("not here"));
  }
  clienterror::Result<policy::CloudUploadFile> GetFile(const runtime::Context&, const model::TransferTask&) override {
    return std::unexpected(clienterror::Plain("not here"));
  }
};

class FileWorkerTest : public daotest::StoreTest {
 protected:
  void SetUp() override {
    daotest::StoreTest::SetUp();
    auto store = dao::FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    auto hist = dao::HistoryDao::New(dir_.string(), logger_, false);
    ASSERT_TRUE(hist.has_value());
    history_ = std::move(*hist);
  }
  void TearDown() override {
    if (worker_) {
      worker_->Stop();
      worker_->Join();
    }
    queue_->Close();
    daotest::StoreTest::TearDown();
  }

  FileWorkerDeps Deps() {
    FileWorkerDeps d;
    d.TaskDao = store_.get();
    d.HistoryDao = history_.get();
    d.Logger = logger_;
    return d;
  }

  // `poolCtx` defaults to the test's context (the system clock).
  void StartUploadWorker(std::optional<runtime::Context> poolCtx = std::nullopt) {
    auto base = std::make_shared<policy::BasePolicy>(clock_);
    auto pol = std::make_shared<policy::FileUploadPolicy>(base, std::make_shared<NoParts>());
    worker_ = NewFileUploadWorker(
        poolCtx ? *poolCtx : ctx_, queue_, Deps(), pol,
        [this](const runtime::Context&, const model::TransferTask&) -> upload::FileUploader& { return *transfer_; });
    worker_->Start();
  }

  void StartDownloadWorker(AnonymousClientRegistrar addClient = nullptr,
                           std::optional<runtime::Context> poolCtx = std::nullopt) {
    auto base = std::make_shared<policy::BasePolicy>(clock_);
    auto pol = std::make_shared<policy::FileDownloadPolicy>(base);
    worker_ = NewFileDownloadWorker(poolCtx ? *poolCtx : ctx_, queue_, Deps(), pol, transfer_, std::move(addClient));
    worker_->Start();
  }

  model::TransferTaskPtr Stored(const std::string& name) {
    auto t = Upload((dir_ / name).string(), 10);
    EXPECT_FALSE(store_->InsertTransferTask(ctx_, *t));
    return t;
  }

  // Hands the task over and waits until the worker is done with it.
  void Run(const model::TransferTaskPtr& t, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    std::atomic<bool> done{false};
    worker_->SetTaskCompleteCallback([&](const worker::TaskPtr&, worker::Worker&) { done = true; });
    ASSERT_TRUE(queue_->Send(ctx_, std::make_shared<worker::TransferTaskItem>(t)));
    ASSERT_TRUE(testutil::WaitUntil([&] { return done.load(); }, guard));
  }

  TaskState RowState(const std::string& id) {
    auto row = store_->GetTransferTask(ctx_, id);
    return row ? (*row)->State : TaskState::kCanceled;
  }
  bool RowGone(const std::string& id) {
    auto row = store_->GetTransferTask(ctx_, id);
    return !row && row.error().Is(dao::ErrorTaskNotFound);
  }

  std::unique_ptr<dao::FileTransferTaskDao> store_;
  std::unique_ptr<dao::HistoryDao> history_;
  std::shared_ptr<ScriptedTransfer> transfer_ = std::make_shared<ScriptedTransfer>();
  worker::HandOffQueuePtr queue_ = std::make_shared<worker::HandOffQueue>();
  std::shared_ptr<worker::BaseWorker> worker_;
};

TEST_F(FileWorkerTest, SuccessfulUploadRecordsHistoryAndRemovesTheRow) {
  StartUploadWorker();
  auto t = Stored("ok.bin");
  Run(t);
  EXPECT_EQ(transfer_->calls.load(), 1);
  EXPECT_TRUE(RowGone(t->TaskID));
  EXPECT_EQ(history_->HistoryCount(), 1);
  EXPECT_TRUE(Logged("BeginToUpload"));
}

TEST_F(FileWorkerTest, UploadOutcomes) {
  struct Case {
    const char* name;
    clienterror::Error answer;
    bool rowGone;
  };
  const std::vector<Case> cases = {
      {"storage forgot the upload", parttransfer::ErrNoSuchUpload, true},
      {"service forgot the upload", ::sylvane::vesk::veskerror::ErrNoSuchUpload, true},
      {"other failure", ::sylvane::vesk::veskerror::ErrServiceUnavailable, false},
  };
  StartUploadWorker();
  for (const auto& c : cases) {
    transfer_->answer = c.answer;
    auto t = Stored(std::string(c.name) + ".bin");
    Run(t);
    EXPECT_EQ(RowGone(t->TaskID), c.rowGone) << c.name;
    // The error stays on the task unless removing the row settled it.
    EXPECT_EQ(static_cast<bool>(t->Error), !c.rowGone) << c.name;
  }
  EXPECT_TRUE(Logged("UploadFailed"));
  EXPECT_EQ(history_->HistoryCount(), 0);
}

TEST_F(FileWorkerTest, ClaimRefusals) {
  StartUploadWorker();

  // Another worker claimed it after the listing.
  auto taken = Stored("taken.bin");
  dao::UpdateTaskOption running;
  running.SetState(TaskState::kProcessing);
  ASSERT_FALSE(store_->UpdateTask(ctx_, taken->TaskID, running));
  Run(taken);
  EXPECT_TRUE(Logged("TaskAlreadyRunning"));

  // Deleted and made again under the same id.
  auto old = Stored("again.bin");
  ASSERT_FALSE(store_->DeleteTransferTask(ctx_, *old));
  clock_->Advance(std::chrono::seconds(1));
  auto fresh = Upload(old->LocalPath, 10);
  ASSERT_FALSE(store_->InsertTransferTask(ctx_, *fresh));
  Run(old);
  EXPECT_TRUE(Logged("CreateTimeNotMatch"));
  EXPECT_EQ(RowState(fresh->TaskID), TaskState::kWaiting);

  EXPECT_EQ(transfer_->calls.load(), 0);

  // Paused meanwhile: the transfer runs with the row's pause and stops it.
  auto paused = Stored("paused.bin");
  ASSERT_FALSE(store_->PauseTask(ctx_, *paused));
  transfer_->answer = clienterror::Plain("stopped");
  Run(paused);
  EXPECT_EQ(transfer_->calls.load(), 1);
  EXPECT_EQ(transfer_->pausedSeen.load(), 1);
}

TEST_F(FileWorkerTest, ClaimTakesWaitingRetryAndLeftRunningTasks) {
  for (auto state : {TaskState::kWaiting, TaskState::kRetry, TaskState::kProcessing}) {
    auto t = Stored("claim" + std::to_string(static_cast<int>(state)));
    dao::UpdateTaskOption set;
    set.SetState(state);
    ASSERT_FALSE(store_->UpdateTask(ctx_, t->TaskID, set));
    t->State = state;
    clienterror::Error err;
    EXPECT_TRUE(ClaimFileTask(ctx_, *store_, *t, logger_, false, err));
    EXPECT_EQ(RowState(t->TaskID), TaskState::kProcessing);
    EXPECT_FALSE(err);
  }
}

// A worker stopped between its last look at its context and the claim: the
// stopper has written the row already (a resume of everything touches only
// paused rows), so a claim left standing would hold the row as running with
// nobody running it, for good.
TEST_F(FileWorkerTest, AClaimThatLandsAfterTheStopIsGivenBack) {
  for (auto state : {TaskState::kWaiting, TaskState::kRetry, TaskState::kProcessing}) {
    auto t = Stored("late" + std::to_string(static_cast<int>(state)));
    dao::UpdateTaskOption set;
    set.SetState(state);
    ASSERT_FALSE(store_->UpdateTask(ctx_, t->TaskID, set));
    t->State = state;
    auto stopped = runtime::WithCancel(ctx_);
    stopped.cancel();
    clienterror::Error err;
    EXPECT_FALSE(ClaimFileTask(stopped.ctx, *store_, *t, logger_, false, err)) << TaskStateName(state);
    EXPECT_FALSE(err);
    EXPECT_EQ(RowState(t->TaskID), TaskState::kWaiting) << TaskStateName(state);
  }
}

// The same through a worker: its transfer ends because the worker stopped
// (a pause of everything stops the workers before it marks the rows).
TEST_F(FileWorkerTest, AStoppedTransferGivesItsClaimBack) {
  StartDownloadWorker();
  auto t = Stored("stopped.bin");
  transfer_->onRun = [this] { worker_->Stop(); };
  transfer_->answer = clienterror::Plain("stopped");
  Run(t);
  EXPECT_EQ(transfer_->calls.load(), 1);
  EXPECT_EQ(RowState(t->TaskID), TaskState::kWaiting);
}

// Another program holds the task store past the busy time-out just as a
// transfer finishes: the row's delete is tried again once the store is
// free, instead of leaving a finished task to run again at the next start.
TEST_F(FileWorkerTest, AFinishedTasksRowGoesOnceTheStoreIsFree) {
  StartUploadWorker(runtime::Context::Background(clock_));
  auto t = Stored("held.bin");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "task").c_str(), &holder), SQLITE_OK);
  // Taken while the transfer runs, after the worker claimed the row.
  transfer_->onRun = [&] { ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK); };
  std::atomic<bool> done{false};
  worker_->SetTaskCompleteCallback([&](const worker::TaskPtr&, worker::Worker&) { done = true; });
  ASSERT_TRUE(queue_->Send(ctx_, std::make_shared<worker::TransferTaskItem>(t)));
  // The first delete waits out the busy time-out; then the worker waits on
  // its clock. Ten times the busy time-out is the hang guard.
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return done.load() || clock_->PendingTimers() > 0; }, std::chrono::seconds(50)));
  EXPECT_FALSE(done.load()) << "gave up on the finished row while the store was held";
  EXPECT_TRUE(Logged("DeleteFinishedTaskRetry"));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load(); }, std::chrono::seconds(50)));
  EXPECT_TRUE(RowGone(t->TaskID));
  EXPECT_EQ(history_->HistoryCount(), 1);
}

// The engine stops while another program still holds the task store, just
// after a transfer finished: the row could not go. Whether the next start
// opens the store anew or finds it still open, the task does not run again.
TEST_F(FileWorkerTest, AFinishedTaskLeftInAHeldStoreDoesNotRunAgain) {
  struct Case {
    const char* name;
    bool download;
    bool reopen;
  };
  const Case cases[] = {{"download, store opened anew", true, true}, {"upload, store still open", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = [&] {
      if (c.download) {
        StartDownloadWorker(nullptr, runtime::Context::Background(clock_));
      } else {
        StartUploadWorker(runtime::Context::Background(clock_));
      }
    };
    start();
    auto t = Stored(std::string(c.download ? "down" : "up") + "-held.bin");
    const int callsBefore = transfer_->calls.load();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "task").c_str(), &holder), SQLITE_OK);
    transfer_->onRun = [&] {
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    ASSERT_TRUE(queue_->Send(ctx_, std::make_shared<worker::TransferTaskItem>(t)));
    // Ten times the busy time-out is the hang guard.
    ASSERT_TRUE(testutil::WaitUntil([&] { return clock_->PendingTimers() > 0; }, std::chrono::seconds(50)));
    worker_->Stop();
    worker_->Join();
    worker_.reset();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    transfer_->onRun = nullptr;
    ASSERT_EQ(RowState(t->TaskID), TaskState::kProcessing);
    if (c.reopen) {
      store_.reset();
      auto store = dao::FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
      ASSERT_TRUE(store.has_value());
      store_ = std::move(*store);
      EXPECT_TRUE(RowGone(t->TaskID));
      EXPECT_FALSE(std::filesystem::exists(dir_ / "task.finished"));
    }
    // The next start's first pass hands the left row over as it was.
    t->State = TaskState::kProcessing;
    start();
    // Store writes wait for the disk: a loaded one takes seconds.
    Run(t, std::chrono::seconds(60));
    EXPECT_EQ(transfer_->calls.load(), callsBefore + 1);
    EXPECT_TRUE(RowGone(t->TaskID));
    worker_->Stop();
    worker_->Join();
    worker_.reset();
  }
  EXPECT_TRUE(Logged("FinishedTaskNotRunAgain"));
}

// Only a task an earlier run left running before its cloud file id was kept
// may meet its own unfinished file at the name.
TEST_F(FileWorkerTest, ClaimMarksALeftRunningTaskWithoutFileIdAsUnanswered) {
  struct Case {
    TaskState state;
    const char* file_id;
    bool unanswered;
  };
  const Case cases[] = {
      {TaskState::kProcessing, "", true},
      {TaskState::kProcessing, "f-kept", false},
      {TaskState::kWaiting, "", false},
      {TaskState::kRetry, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto t = Stored("unanswered" + std::to_string(++n));
    dao::UpdateTaskOption set;
    set.SetState(c.state).SetFileID(c.file_id);
    ASSERT_FALSE(store_->UpdateTask(ctx_, t->TaskID, set));
    t->State = c.state;
    t->CloudFileID = c.file_id;
    clienterror::Error err;
    ASSERT_TRUE(ClaimFileTask(ctx_, *store_, *t, logger_, false, err));
    EXPECT_EQ(t->CreateMayBeUnanswered, c.unanswered) << n;
  }
}

TEST_F(FileWorkerTest, AnonymousDownloadRegistersItsClientFirst) {
  std::vector<std::string> registered;
  bool fail = true;
  StartDownloadWorker([&](const model::TransferTask& t) -> clienterror::Error {
    registered.push_back(t.DomainID);
    return fail ? clienterror::Plain("no client") : clienterror::Error{};
  });
  auto t = Stored("anon.bin");
  t->UserID = "anonymous";
  Run(t);
  EXPECT_TRUE(Logged("AddClientFailed"));
  EXPECT_EQ(transfer_->calls.load(), 0);
  EXPECT_EQ(RowState(t->TaskID), TaskState::kWaiting);  // untouched

  fail = false;
  Run(t);
  EXPECT_EQ(transfer_->calls.load(), 1);
  EXPECT_TRUE(RowGone(t->TaskID));
  EXPECT_EQ(registered.size(), 2u);

  auto named = Stored("named.bin");
  Run(named);
  EXPECT_EQ(registered.size(), 2u);  // a signed-in user needs none
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
