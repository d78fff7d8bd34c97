/*
 * Checks the manager from both sides: the conversions between handler requests, transfer tasks and
 * reports, and a manager with real stores in a folder of its own for each test. Tasks are created
 * through the engine's interface, while the inner manager is used to raise events by hand and to
 * read or change stored rows, so no real transfer is needed. Later tests follow the stores through
 * a lock held by another connection, through Destroy and into the next manager.
 */
#include "sylvane/composition/engine_task_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::composition {
namespace {

namespace dt = datatransfer;
namespace soh = syncoperationhandler;

TEST(EngineTaskReport, CarriesTheTaskWithUnknownTimesAsZero) {
  dt::model::TransferTask t;
  t.Action = dt::model::TransferAction::kDownload;
  t.State = dt::model::TaskState::kCompleted;
  t.LocalPath = "/root/a.txt";
  t.CloudDriveID = "1";
  t.CloudFileID = "f1";
  t.CloudRevisionID = "r1";
  t.CloudSha1 = "ABC";
  t.Ino = 77;
  t.Size = 5;
  t.CustomInfo = "op-9";
  t.SeqID.Epoch = 3;
  // The one time that is set; the others stay at the epoch and must come out as the zero time.
  t.CloudModifyAt = runtime::SysTime{std::chrono::seconds(1700000000)};
  const auto r = ToTransferReport(t);
  EXPECT_EQ(r.TaskID, t.GetTaskID());
  // The plain number handlers see for a download.
  EXPECT_EQ(r.Action, 2);
  EXPECT_EQ(r.State, soh::kTaskCompleted);
  EXPECT_EQ(r.TempPath, t.GetDownloadTempPath()) << "where the downloader really writes";
  EXPECT_EQ(r.Ino, 77u);
  EXPECT_EQ(r.CloudSha1, "ABC");
  EXPECT_EQ(r.CustomInfo, "op-9");
  EXPECT_EQ(r.SeqID.Epoch, 3u);
  EXPECT_EQ(r.CloudModifyAt, runtime::Time::FromUnix(1700000000));
  EXPECT_EQ(r.LocalModifyAt, runtime::Time()) << "an unset time stays unknown";
  EXPECT_EQ(r.StartTime, runtime::Time());

  // Nothing but the action changes, so the action alone decides whether a temporary path is
  // reported.
  t.Action = dt::model::TransferAction::kUpload;
  EXPECT_EQ(ToTransferReport(t).TempPath, "") << "an upload has no temporary file";
}

// The handler names a task before the task manager sees it; both must
// arrive at the same id, or a cancel by id misses the task.
TEST(EngineTaskRequest, HandlersIdsAreTheTaskManagersIds) {
  soh::DownloadTaskRequest d;
  d.LocalPath = "/root/dir/f.bin";
  d.CloudDriveID = "1";
  d.CloudFileID = "f9";
  d.CloudRevisionID = "r9";
  d.Size = 10;
  d.CustomInfo = "op";
  auto dt1 = ToTransferTask(d);
  EXPECT_EQ(dt1->TaskID, d.TaskID());
  EXPECT_EQ(dt1->Action, dt::model::TransferAction::kDownload);
  // With the stored id gone, GetTaskID has to work it out from the task's fields. A field that the
  // conversion forgot and the id depends on would show up here.
  dt1->TaskID.clear();
  EXPECT_EQ(dt1->GetTaskID(), d.TaskID());
  EXPECT_EQ(dt1->GetDownloadTempPath(), d.TempPath());

  soh::UploadTaskRequest u;
  u.LocalPath = "/root/dir/g.bin";
  u.CloudDriveID = "1";
  u.CloudParentFileID = "p1";
  u.CloudFileName = "g.bin";
  u.LocalModifyAt = runtime::Time::FromUnix(1700000000, 5);
  u.CloudFileID = "f1";
  u.LastRevisionID = "r1";
  auto ut = ToTransferTask(u);
  EXPECT_EQ(ut->TaskID, u.TaskID());
  // The request above sets no mode, so this is the request's own default coming through.
  EXPECT_EQ(ut->CheckNameMode, "overwrite");
  EXPECT_EQ(ut->LastRevisionID, "r1");  // sent with the create and the completion
  EXPECT_EQ(ut->LocalModifyAt, runtime::Time::FromUnix(1700000000, 5).ToSys());
  // The same check for uploads, whose id is worked out from another set of fields.
  ut->TaskID.clear();
  EXPECT_EQ(ut->GetTaskID(), u.TaskID());
}

// Writes each event down as one line, such as "part u-1 42" for a part of 42 bytes, so a test can
// compare the whole sequence at once. The two questions asked before a rename and before making a
// folder keep the base class's answers.
class Recorder final : public soh::OperationTransferCallback {
 public:
  void OnFileCreated(const soh::TransferReport& t) override { Add("created " + t.TaskID); }
  void OnPartCompleted(const runtime::Context&, const soh::TransferReport& t, std::int64_t size) override {
    Add("part " + t.TaskID + " " + std::to_string(size));
  }
  void OnTaskBegin(const soh::TransferReport& t) override { Add("begin " + t.TaskID); }
  void OnTaskCanceled(const soh::TransferReport& t) override { Add("canceled " + t.TaskID); }
  void OnTaskComplete(const soh::TransferReport& t) override { Add("complete " + t.TaskID); }
  // Returns a copy made under the lock, so a test can read it while events still arrive.
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

class EngineTaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh name per test, so that tests running side by side do not share stores or entries in
    // the folder map.
    dir_ = std::filesystem::temp_directory_path() / ("engine-tm-" + runtime::NewUuidString());
    std::filesystem::create_directories(dir_);
    dt::taskmanager::TaskManagerOption o;
    o.DomainID = "dom";
    o.UserID = "user";
    o.DbDir = dir_.string();
    o.Vesk = vesk::v2::NewVesk("dom", "user");
    auto tm = EngineTaskManager::New(std::move(o));
    ASSERT_TRUE(tm.has_value()) << tm.error().Text();
    tm_ = *tm;
  }
  void TearDown() override {
    // Comes before the folder is deleted, so the fixture no longer holds the stores open.
    tm_.reset();
    std::filesystem::remove_all(dir_);
  }
  // An upload of a file written in the folder, into the cloud's root.
  soh::UploadTaskRequest Upload(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    soh::UploadTaskRequest u;
    u.LocalPath = path;
    u.CloudDriveID = "1";
    u.CloudParentFileID = "root";
    u.CloudFileName = name;
    // LocalModifyAt stays unset, so two requests for the same name have the same id whatever they
    // contain; the replacement test needs this.
    u.Size = static_cast<std::int64_t>(content.size());
    return u;
  }
  std::filesystem::path dir_;
  std::shared_ptr<EngineTaskManager> tm_;
};

TEST_F(EngineTaskManagerTest, StoresLiveUnderTheEngineDirectory) {
  // DbDir, DomainID and UserID in that order, the same path by which New finds the stores of an
  // earlier manager.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dom" / "user"));
}

TEST_F(EngineTaskManagerTest, ASecondUploadOfTheSameFileIsTheHandlersClash) {
  const soh::UploadTaskRequest u = Upload("u.txt", "content");
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means that the task was
  // stored.
  ASSERT_FALSE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u));
  const auto again = tm_->CreateUploadTransferTask(runtime::Context::Background(), u);
  // The handlers' own code, not the store's: this is the translation made in
  // CreateUploadTransferTask.
  EXPECT_TRUE(again.Is(soh::ErrorTaskAlreadyExisted)) << again.Text();
  auto listed = tm_->ListTransferTask(runtime::Context::Background(), components::TransferAction::Upload, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].TaskID, u.TaskID());
  // The refused second attempt must not be counted.
  EXPECT_EQ(tm_->GetStatistics(components::TransferAction::Upload).TaskCount, 1);
}

TEST_F(EngineTaskManagerTest, AReplacedUploadKeepsOneTaskOfItsIdWithTheNewRequest) {
  soh::UploadTaskRequest u = Upload("u.txt", "content");
  u.CheckNameMode = "refuse";
  ASSERT_FALSE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u));
  // Longer content and another mode, but the same id, so this has to replace the stored row.
  soh::UploadTaskRequest again = Upload("u.txt", "content, longer");
  again.CheckNameMode = "overwrite";
  ASSERT_FALSE(tm_->ReplaceUploadTransferTask(runtime::Context::Background(), again));
  // Read from the store itself, since the engine's listing gives nothing but ids.
  auto row = tm_->Inner()->Upload().Base().TaskDao().GetTransferTask(runtime::Context::Background(), u.TaskID());
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ((*row)->CheckNameMode, "overwrite");
  // The length of "content, longer"; the first request's size was 7.
  EXPECT_EQ((*row)->Size, 15);
  EXPECT_EQ(tm_->GetStatistics(components::TransferAction::Upload).TaskCount, 1);
}

TEST_F(EngineTaskManagerTest, CallbacksReachTheirDirectionUntilUnregistered) {
  auto up = std::make_shared<Recorder>();
  auto down = std::make_shared<Recorder>();
  tm_->RegisterUploadCallback(up);
  tm_->RegisterDownloadCallback(down);
  dt::model::TransferTask t;
  t.TaskID = "u-1";
  t.Action = dt::model::TransferAction::kUpload;
  dt::model::TransferPart part;
  part.Size = 42;
  // Held for the whole test, because events are still to be raised after Destroy, when Inner()
  // gives null.
  auto inner = tm_->Inner();
  // Events are raised by hand on the direction's callback, so the manager's workers need not be
  // started.
  inner->Upload().GetCallback()->OnTaskBegin(t);
  inner->Upload().GetCallback()->OnPartCompleted(runtime::Context::Background(), t, part);
  EXPECT_EQ(up->Events(), (std::vector<std::string>{"begin u-1", "part u-1 42"}));
  // The upload events must not leak to the handler registered for downloads.
  EXPECT_TRUE(down->Events().empty());

  tm_->UnRegisterUploadCallback(up);
  inner->Upload().GetCallback()->OnTaskBegin(t);
  EXPECT_EQ(up->Events().size(), 2u) << "an unregistered handler hears nothing more";

  tm_->Destroy();
  EXPECT_EQ(tm_->Inner(), nullptr);
  // This callback was never unregistered by its owner; Destroy alone has to have cut it off.
  inner->Download().GetCallback()->OnTaskBegin(t);
  EXPECT_TRUE(down->Events().empty()) << "a destroyed manager calls no handler back";
  soh::DownloadTaskRequest d;
  d.LocalPath = (dir_ / "x").string();
  // True means an error: creating a task must fail visibly once the manager is destroyed.
  EXPECT_TRUE(tm_->CreateDownloadTransferTask(runtime::Context::Background(), d));
  tm_->Destroy();  // again: nothing
}

// A task the store cannot take for a passing cause tells the engine why,
// so it stops with the reason instead of retrying the operation blind.
TEST_F(EngineTaskManagerTest, AStoreLockedByAnotherProgramStopsTheEngineWithItsReason) {
  std::vector<std::string> reasons;
  // Called on the thread that creates the task, before the call returns, so the vector needs no
  // lock.
  tm_->SetTransientFailureFunc([&](const clienterror::Error& e) { reasons.push_back(e.Text()); });
  const soh::UploadTaskRequest u = Upload("u.txt", "content");
  // The upload direction's task store, opened below through a second SQLite connection that plays
  // the other program.
  const auto store = (dir_ / "dom" / "user" / "upload" / "task").string();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &holder), SQLITE_OK);
  // Opening a database takes no lock by itself. This takes the write lock at once and holds it
  // until the rollback, so the manager cannot store its task.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto err = tm_->CreateUploadTransferTask(runtime::Context::Background(), u);
  // Ends the lock before the checks, so that the second attempt further down can succeed.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(err) << "a task that was not stored is no success";
  // Told exactly once, and with the short reason rather than the whole error text.
  EXPECT_EQ(reasons, std::vector<std::string>{"ErrDbLocked"});

  reasons.clear();
  // The same request now goes through, which also shows that the failed attempt left no row
  // behind.
  ASSERT_FALSE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u));
  // A clash does not pass by waiting, so it must reach the handler without a word to the engine.
  EXPECT_TRUE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u).Is(soh::ErrorTaskAlreadyExisted));
  EXPECT_TRUE(reasons.empty()) << "only passing causes stop the engine";
}

// A stopped engine waits to start again: the host still reads which task
// failed and why, until the next manager of the same folder takes the stores.
TEST_F(EngineTaskManagerTest, ADestroyedManagersTasksStayReadableUntilTheNextOneOpens) {
  const std::string path = (dir_ / "u.txt").string();
  std::ofstream(path) << "content";
  soh::UploadTaskRequest u;
  u.LocalPath = path;
  u.CloudDriveID = "1";
  u.CloudParentFileID = "root";
  u.CloudFileName = "u.txt";
  ASSERT_FALSE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u));
  dt::dao::UpdateTaskOption failed;
  // The failure is written straight into the store, which spares the test a transfer that really
  // fails.
  failed.SetState(dt::model::TaskState::kFail);
  failed.FailReason = "No space left on device";
  ASSERT_FALSE(tm_->Inner()->Upload().Base().TaskDao().UpdateTask(runtime::Context::Background(), u.TaskID(), failed));

  tm_->Destroy();
  EXPECT_EQ(tm_->Inner(), nullptr);
  EXPECT_TRUE(tm_->ListTransferTask(runtime::Context::Background(), components::TransferAction::Upload, {})->empty())
      << "the engine's own calls do nothing after Destroy";
  auto stored = tm_->Stored();
  ASSERT_NE(stored, nullptr);
  dt::dao::ListTaskOption onlyFailed;
  onlyFailed.States = {dt::model::TaskState::kFail};
  // 1 is the upload direction. The inner manager takes the plain number where the engine's
  // interface takes an action.
  auto listed = stored->ListTransferTask(runtime::Context::Background(), 1, onlyFailed);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0]->TaskID, u.TaskID());
  EXPECT_EQ(listed->first[0]->FailReason, "No space left on device");
  // The second half of the result holds the statistics that come with the listing.
  EXPECT_EQ(listed->second.FailedTaskCount, 1);
  // New can drop just the reference held in Kept; this one would keep the old stores open beside
  // the new manager's.
  stored.reset();

  dt::taskmanager::TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user";
  o.DbDir = dir_.string();
  o.Vesk = vesk::v2::NewVesk("dom", "user");
  auto next = EngineTaskManager::New(std::move(o));
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  // The old object is still alive here; New has emptied its Kept through the folder map.
  EXPECT_EQ(tm_->Stored(), nullptr) << "two managers on one store";
  // Goes through the engine's interface, so it also checks that the engine's number for a failed
  // task means the same in the store.
  auto again = (*next)->ListTransferTask(runtime::Context::Background(), components::TransferAction::Upload,
                                         components::ListTaskOption{{components::kTaskStateFail}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u) << "the failed task is the next manager's to cancel";
}

// The engine stops a started manager: its workers end, but its stores stay
// open for the host's listing (they once closed with the stop, and the
// listing answered "sql: database is closed").
TEST_F(EngineTaskManagerTest, AStartedAndDestroyedManagerStillListsItsFailedTask) {
  const std::string path = (dir_ / "f.txt").string();
  std::ofstream(path) << "content";
  soh::UploadTaskRequest u;
  u.LocalPath = path;
  u.CloudDriveID = "1";
  u.CloudParentFileID = "root";
  u.CloudFileName = "f.txt";
  ASSERT_FALSE(tm_->CreateUploadTransferTask(runtime::Context::Background(), u));
  dt::dao::UpdateTaskOption failed;
  failed.SetState(dt::model::TaskState::kFail);
  failed.FailReason = "ErrNoSpace";
  ASSERT_FALSE(tm_->Inner()->Upload().Base().TaskDao().UpdateTask(runtime::Context::Background(), u.TaskID(), failed));
  // The row is already marked as failed when the workers start, and it must still be so when they
  // have ended.
  tm_->StartProcessTask();
  tm_->StopProcessTask();
  // Stops the workers a second time, so stopping has to bear being repeated.
  tm_->Destroy();

  auto stored = tm_->Stored();
  ASSERT_NE(stored, nullptr);
  dt::dao::ListTaskOption onlyFailed;
  onlyFailed.States = {dt::model::TaskState::kFail};
  // Both directions have stores that must still be open: uploads (1) list the failed task,
  // downloads (2) answer with an empty list and no error.
  for (int direction : {1, 2}) {
    auto listed = stored->ListTransferTask(runtime::Context::Background(), direction, onlyFailed);
    ASSERT_TRUE(listed.has_value()) << direction << ": " << listed.error().Text();
    EXPECT_EQ(listed->first.size(), direction == 1 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace sylvane::composition
