// The task managers of both directions with the real uploaders and the
// real downloader, against the drive-service simulator with nginx as its
// object storage: tasks created through the manager land byte for byte,
// leave no row behind, and count in the statistics; a cancelled download
// leaves no temporary file.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/task_dao.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "tests/taskmanager/facade_fixture.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

using model::TransferAction;
using runtime::Context;
using transferpeer::Json;
using transferpeer::RandomText;
using transferpeer::ReadFile;
using transferpeer::Sha1Hex;
using transferpeer::WriteFile;

// The cloud file id of every completed task, as the manager's callbacks
// pass it on.
class CompletedFiles final : public callback::TransferCallback {
 public:
  void OnFileCreated(model::TransferTask&) override {}
  void OnPartCompleted(const Context&, model::TransferTask&, model::TransferPart&) override {}
  void OnTaskBegin(model::TransferTask&) override {}
  void OnTaskCanceled(model::TransferTask&) override {}
  void OnTaskComplete(model::TransferTask& t) override {
    std::lock_guard lk(mu_);
    files_[t.TaskID] = t.CloudFileID;
  }
  std::string FileOf(const std::string& taskId) const {
    std::lock_guard lk(mu_);
    auto it = files_.find(taskId);
    return it == files_.end() ? "" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
};

class ManagerPeerTest : public transferpeer::DriveStorageFixture {
 protected:
  // A manager of the direction over the fixture's facade and pool; the
  // transfers report through the manager's own callback.
  std::unique_ptr<DirectionTaskManager> Make(TransferAction action) {
    DirectionOptions o;
    o.Base.DomainID = "dom";
    o.Base.UserID = "user-1";
    o.TransferDir = (std::filesystem::path(local_.path()) / "db").string();
    o.Action = action;
    o.FileWorkers = 3;
    auto basePolicy = std::make_shared<policy::BasePolicy>();
    o.UploadPolicy =
        std::make_shared<policy::FileUploadPolicy>(basePolicy, policy::NewVeskUploadPartSource(vesk_), 256 * 1024);
    o.DownloadPolicy = std::make_shared<policy::FileDownloadPolicy>(basePolicy, 256 * 1024);
    auto machinery = machinery_;
    auto up = o.UploadPolicy;
    auto down = o.DownloadPolicy;
    o.NewFileWorker = [machinery, up, down](const Context& poolCtx, worker::HandOffQueuePtr queue,
                                            DirectionTaskManager& tm) -> worker::WorkerPtr {
      FileWorkerDeps deps;
      deps.TaskDao = &tm.Base().TaskDao();
      deps.Logger = tm.Base().Options().Logger;
      if (tm.Action() == TransferAction::kDownload) {
        return NewFileDownloadWorker(poolCtx, std::move(queue), deps, down, machinery->downloader);
      }
      return NewFileUploadWorker(
          poolCtx, std::move(queue), deps, up,
          [machinery](const Context& ctx, const model::TransferTask& t) -> upload::FileUploader& {
            return machinery->uploaders->GetUploader(ctx, t);
          });
    };
    auto m = DirectionTaskManager::New(std::move(o));
    EXPECT_TRUE(m.has_value());
    if (!m) return nullptr;
    auto pool = std::make_shared<memorypool::MemoryPool>(0, 0, 0, runtime::SystemClock());
    machinery_->uploaders =
        std::make_unique<upload::UploaderFactory>(pool, conn_, vesk_, (*m)->GetCallback(), log::Logger());
    machinery_->downloader =
        std::make_shared<download::FileParallelDownloader>(vesk_, conn_, log::Logger(), (*m)->GetCallback(), true);
    (*m)->Base().RegisterTransferCallback(completed_);
    (*m)->StartProcessTask();
    return std::move(*m);
  }

  struct Machinery {
    std::unique_ptr<upload::UploaderFactory> uploaders;
    std::shared_ptr<download::FileParallelDownloader> downloader;
  };

  bool Gone(DirectionTaskManager& tm, const std::string& id) {
    auto r = tm.Base().TaskDao().GetTransferTask(ctx_, id);
    return !r && r.error().Is(dao::ErrorTaskNotFound);
  }

  std::shared_ptr<CompletedFiles> completed_ = std::make_shared<CompletedFiles>();
  std::shared_ptr<Machinery> machinery_ = std::make_shared<Machinery>();
  Context ctx_ = Context::Background();
};

TEST_F(ManagerPeerTest, UploadsLandWholeAndLeaveNoRow) {
  auto tm = Make(TransferAction::kUpload);
  ASSERT_TRUE(tm);
  const std::vector<std::size_t> sizes = {0, 1, 100 * 1024, 700 * 1024 + 5};
  std::vector<model::TransferTaskPtr> tasks;
  std::vector<std::string> contents;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(RandomText(sizes[i], 40 + static_cast<unsigned>(i)));
    const std::string path = Local("up" + std::to_string(i) + ".bin");
    WriteFile(path, contents.back());
    auto t = UploadTask(path, 64 * 1024);
    t->TaskID.clear();
    t->PartSize = 0;  // the policy picks the part size
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->CloudFileName = "up" + std::to_string(i) + ".bin";
    t->DomainID = "dom";
    t->UserID = "user-1";
    ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
    tasks.push_back(t);
    total += static_cast<std::int64_t>(sizes[i]);
  }
  for (const auto& t : tasks) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(*tm, t->TaskID); }, std::chrono::seconds(60))) << t->LocalPath;
  }
  EXPECT_EQ(tm->Base().GetTransferredSize().FromStart, total);
  EXPECT_EQ(tm->Base().GetStatistics().TaskCount, 0);
  // Every file is in the cloud with its content.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string fileId = completed_->FileOf(tasks[i]->TaskID);
    ASSERT_FALSE(fileId.empty()) << i;
    EXPECT_EQ(CloudInfo(fileId).ContentHash(), Sha1Hex(contents[i])) << i;
  }
}

// Pauses the task once its second part is stored, holding that part's
// thread until the pause has stopped the worker, so the upload cannot
// finish first. The pause runs on a thread of its own.
class PauseAtSecondPart final : public callback::TransferCallback {
 public:
  explicit PauseAtSecondPart(DirectionTaskManager& tm) : tm_(tm) {}
  void OnFileCreated(model::TransferTask&) override {}
  void OnPartCompleted(const Context&, model::TransferTask& t, model::TransferPart&) override {
    if (++parts_ != 2) return;
    const std::string id = t.TaskID;
    std::async(std::launch::async, [this, id] { paused = !tm_.PauseTransferTask(Context::Background(), id); }).wait();
  }
  void OnTaskBegin(model::TransferTask&) override {}
  void OnTaskCanceled(model::TransferTask&) override {}
  void OnTaskComplete(model::TransferTask&) override {}
  std::atomic<bool> paused{false};

 private:
  DirectionTaskManager& tm_;
  std::atomic<int> parts_{0};
};

TEST_F(ManagerPeerTest, PausedUploadResumesWithThePartsTheServiceHolds) {
  auto tm = Make(TransferAction::kUpload);
  ASSERT_TRUE(tm);
  auto pauser = std::make_shared<PauseAtSecondPart>(*tm);
  tm->Base().RegisterTransferCallback(pauser);
  const std::string content = RandomText(6 * 1024 * 1024 + 5, 61);  // six parts of 1 MiB and a tail
  WriteFile(Local("resume.bin"), content);
  auto t = UploadTask(Local("resume.bin"), 64 * 1024);
  t->TaskID.clear();
  t->PartSize = 0;
  t->ToDoPartList.clear();
  t->PartCount = 0;
  t->CloudFileName = "resume.bin";
  t->DomainID = "dom";
  t->UserID = "user-1";
  ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return pauser->paused.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return tm->Base().GetProcessingTaskList().empty(); }, std::chrono::seconds(60)));
  auto row = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)->Paused, 1);
  const std::string uploadId = (*row)->ActionID;
  ASSERT_FALSE(uploadId.empty());
  tm->Base().UnregisterTransferCallback(pauser.get());

  const auto resumed = tm->ResumeTransferTask(ctx_, t->TaskID);
  ASSERT_FALSE(resumed) << resumed.Verbose();
  // A hang guard only: a quiet run takes about 12 s (10 of them a pause
  // inside the resumed parallel upload, not explained yet), a loaded one
  // several times that.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(*tm, t->TaskID); }, std::chrono::seconds(300)));
  const std::string fileId = completed_->FileOf(t->TaskID);
  ASSERT_FALSE(fileId.empty());
  EXPECT_EQ(CloudInfo(fileId).ContentHash(), Sha1Hex(content));
  // No part the service held went out again.
  for (int part = 1; part <= 7; ++part) {
    int stored = 0;
    const std::string uri = "/" + uploadId + "/" + std::to_string(part) + "?";
    for (const auto& l : StorageRequests("PUT")) {
      if (l.find(uri) != std::string::npos &&
          (l.find(" 201 ") != std::string::npos || l.find(" 204 ") != std::string::npos))
        ++stored;
    }
    EXPECT_EQ(stored, 1) << "part " << part;
  }
}

// The task's row as it stands when the task completes, just before the
// worker removes it: what a crash at that moment leaves behind.
class RowAtCompletion final : public callback::TransferCallback {
 public:
  explicit RowAtCompletion(dao::FileTransferTaskDao& store) : store_(store) {}
  void OnFileCreated(model::TransferTask&) override {}
  void OnPartCompleted(const Context&, model::TransferTask&, model::TransferPart&) override {}
  void OnTaskBegin(model::TransferTask&) override {}
  void OnTaskCanceled(model::TransferTask&) override {}
  void OnTaskComplete(model::TransferTask& t) override {
    auto row = store_.GetTransferTask(Context::Background(), t.TaskID);
    std::lock_guard lk(mu_);
    if (row) rows_[t.TaskID] = *row;
  }
  model::TransferTaskPtr Of(const std::string& taskId) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(taskId);
    return it == rows_.end() ? nullptr : it->second;
  }

 private:
  dao::FileTransferTaskDao& store_;
  mutable std::mutex mu_;
  std::map<std::string, model::TransferTaskPtr> rows_;
};

// A crash after the drive completed an upload but before its row was
// removed: the restart finds the upload done (its upload id unknown to the
// drive, the file there) and neither sends the bytes again nor makes a
// second file. An empty file is created whole at once (a rapid upload).
TEST_F(ManagerPeerTest, UploadCompletedBeforeACrashFinishesOnRestartWithoutASecondFile) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  for (const Case& c : {Case{"done.bin", 300 * 1024 + 1}, Case{"empty.bin", 0}}) {
    SCOPED_TRACE(c.name);
    const std::string content = RandomText(c.size, 88);
    WriteFile(Local(c.name), content);
    auto t = UploadTask(Local(c.name), 64 * 1024);
    t->TaskID.clear();
    t->PartSize = 0;
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->CloudFileName = c.name;
    t->CheckNameMode = "auto_rename";  // a second upload would show as a renamed copy
    t->DomainID = "dom";
    t->UserID = "user-1";
    model::TransferTaskPtr row;
    {
      auto tm = Make(TransferAction::kUpload);
      ASSERT_TRUE(tm);
      auto rows = std::make_shared<RowAtCompletion>(tm->Base().TaskDao());
      tm->Base().RegisterTransferCallback(rows);
      ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
      ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(*tm, t->TaskID); }, std::chrono::seconds(60)));
      row = rows->Of(t->TaskID);
    }
    ASSERT_TRUE(row);
    const auto puts = StorageRequests("PUT").size();
    {
      auto store = dao::FileTransferTaskDao::New((std::filesystem::path(local_.path()) / "db" / "upload").string(),
                                                 log::Logger(), false);
      ASSERT_TRUE(store.has_value());
      row->TaskID.clear();
      row->State = model::TaskState::kProcessing;
      ASSERT_FALSE((*store)->InsertTransferTask(ctx_, *row));
    }
    auto tm = Make(TransferAction::kUpload);
    ASSERT_TRUE(tm);
    ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(*tm, row->TaskID); }, std::chrono::seconds(60)));
    EXPECT_EQ(tm->Base().GetStatistics().FailedTaskCount, 0);
    EXPECT_EQ(StorageRequests("PUT").size(), puts);
    std::vector<std::string> names;
    auto page = vesk_->ListFileMeta(ctx_, "1", "", "root", "", 100);
    ASSERT_TRUE(page.has_value());
    for (const auto& f : page->Items) {
      if (f.Name().starts_with(c.name.substr(0, c.name.size() - 4))) names.push_back(f.Name());
    }
    EXPECT_EQ(names, std::vector<std::string>{c.name});
  }
}

TEST_F(ManagerPeerTest, DownloadsLandWholeAndCancelRemovesTheTemporaryFile) {
  auto tm = Make(TransferAction::kDownload);
  ASSERT_TRUE(tm);
  const std::string content = RandomText(600 * 1024 + 7, 9);
  const std::string id = CloudFile("down.bin", content);
  auto t = DownloadTask(id, Local("down.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 1);
  t->PartSize = 0;  // the policy picks the part size
  t->ToDoPartList.clear();
  t->PartCount = 0;
  t->Type = model::TaskType::kNone;
  t->CloudCrc64 = CloudInfo(id).Crc64Hash();
  t->CloudSha1 = CloudInfo(id).ContentHash();
  t->DomainID = "dom";
  t->UserID = "user-1";
  ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Gone(*tm, t->TaskID); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadFile(Local("down.bin")), content);
  EXPECT_EQ(tm->Base().GetTransferredSize().FromStart, static_cast<std::int64_t>(content.size()));

  // A task paused at once never moves data; cancelling it leaves nothing.
  auto p = DownloadTask(id, Local("paused.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 1);
  p->ToDoPartList.clear();
  p->PartCount = 0;
  p->Paused = 1;
  p->DomainID = "dom";
  p->UserID = "user-1";
  ASSERT_FALSE(tm->CreateTransferTask(ctx_, p));
  WriteFile(p->GetDownloadTempPath(), "partial");
  ASSERT_FALSE(tm->CancelTransferTask(ctx_, p->TaskID));
  EXPECT_TRUE(Gone(*tm, p->TaskID));
  EXPECT_FALSE(std::filesystem::exists(p->GetDownloadTempPath()));
  EXPECT_FALSE(std::filesystem::exists(Local("paused.bin")));
}

// The storage serves other bytes than the cloud's CRC-64 promises (the
// file changed while it came down). With retries left the partial file stays
// for the next attempt; once the task has failed for good nothing of it is
// left beside the target, where nothing else would ever remove it.
TEST_F(ManagerPeerTest, DownloadFailingItsCrcLeavesNoTemporaryFileOnceFailed) {
  auto tm = Make(TransferAction::kDownload);
  ASSERT_TRUE(tm);
  const std::string content = RandomText(300 * 1024 + 5, 21);
  struct Case {
    const char* name;
    int retried;  // attempts already used of a budget of 2
    model::TaskState end;
    bool tempLeft;
  };
  const std::vector<Case> cases = {
      {"retry.bin", 0, model::TaskState::kRetry, true},
      {"failed.bin", 2, model::TaskState::kFail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = CloudFile(c.name, content);
    auto t = DownloadTask(id, Local(c.name), static_cast<std::int64_t>(content.size()), 64 * 1024, 2);
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->Type = model::TaskType::kNone;
    t->CloudCrc64 = CloudInfo(id).Crc64Hash();
    t->MaxRetryCount = 2;
    t->RetriedCount = c.retried;
    t->DomainID = "dom";
    t->UserID = "user-1";
    std::string changed = content;
    changed[4321] ^= 0x20;
    nginx_->put(id, changed);
    const std::string temp = t->GetDownloadTempPath();
    ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
          return r && (*r)->State == c.end && tm->Base().GetProcessingTaskList().empty();
        },
        std::chrono::seconds(60)));
    auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->FailReason.empty(), c.end != model::TaskState::kFail);
    EXPECT_EQ(std::filesystem::exists(temp), c.tempLeft);
    EXPECT_FALSE(std::filesystem::exists(Local(c.name)));  // never under the final name
    ASSERT_FALSE(tm->CancelTransferTask(ctx_, t->TaskID));
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

// The storage no longer serves a file a download is for. When the cloud
// has trashed the file, or replaced the revision, meanwhile, nothing a later
// attempt fetches can be it: the first failure ends the task, with no
// attempt left for later. A storage failure with the file still as it was
// is retried.
TEST_F(ManagerPeerTest, DownloadOfARevisionTheCloudTookBackFailsAtOnce) {
  auto tm = Make(TransferAction::kDownload);
  ASSERT_TRUE(tm);
  const std::string content = RandomText(200 * 1024 + 3, 33);
  struct Case {
    const char* name;
    const char* cloudOp;  // what the cloud does to the file, or nothing
    model::TaskState end;
  };
  const std::vector<Case> cases = {
      {"trashed.bin", "trash", model::TaskState::kFail},
      {"replaced.bin", "edit", model::TaskState::kFail},
      {"unchanged.bin", nullptr, model::TaskState::kRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = CloudFile(c.name, content);
    auto t = DownloadTask(id, Local(c.name), static_cast<std::int64_t>(content.size()), 64 * 1024, 1);
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->Type = model::TaskType::kNone;
    t->CloudRevisionID = CloudInfo(id).RevisionID();
    t->DomainID = "dom";
    t->UserID = "user-1";
    if (c.cloudOp) State({{"op", Json(c.cloudOp)}, {"file_id", Json(id)}, {"content", Json("new")}});
    std::filesystem::remove(nginx_->wwwFile(id));
    ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
          return r && ((*r)->State == model::TaskState::kFail || (*r)->State == model::TaskState::kRetry) &&
                 tm->Base().GetProcessingTaskList().empty();
        },
        std::chrono::seconds(60)));
    auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->State, c.end);
    EXPECT_EQ((*r)->RetriedCount, c.end == model::TaskState::kRetry ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(Local(c.name)));
    ASSERT_FALSE(tm->CancelTransferTask(ctx_, t->TaskID));
  }
}

// An attempt after a failed one, while the storage would serve the file
// again: when the cloud has trashed the file since, the attempt ends the
// task without fetching the trashed version; a file still as it was comes
// down.
TEST_F(ManagerPeerTest, DownloadRetryOfAFileTheCloudTrashedSinceEndsWithoutFetching) {
  auto tm = Make(TransferAction::kDownload);
  ASSERT_TRUE(tm);
  const std::string content = RandomText(150 * 1024 + 7, 41);
  struct Case {
    const char* name;
    bool trashed;
  };
  const std::vector<Case> cases = {{"trashed-since.bin", true}, {"still-there.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = CloudFile(c.name, content);
    auto t = DownloadTask(id, Local(c.name), static_cast<std::int64_t>(content.size()), 64 * 1024, 1);
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->Type = model::TaskType::kNone;
    t->CloudRevisionID = CloudInfo(id).RevisionID();
    t->DomainID = "dom";
    t->UserID = "user-1";
    t->MaxRetryCount = 4;
    t->RetriedCount = 1;  // one attempt failed already
    if (c.trashed) State({{"op", Json("trash")}, {"file_id", Json(id)}});
    ASSERT_FALSE(tm->CreateTransferTask(ctx_, t));
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
          return (Gone(*tm, t->TaskID) || (r && (*r)->State == model::TaskState::kFail)) &&
                 tm->Base().GetProcessingTaskList().empty();
        },
        std::chrono::seconds(60)));
    if (c.trashed) {
      auto r = tm->Base().TaskDao().GetTransferTask(ctx_, t->TaskID);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->FailReason, "ErrCloudRevisionGone");
      EXPECT_FALSE(std::filesystem::exists(Local(c.name))) << "the trashed version came down";
      ASSERT_FALSE(tm->CancelTransferTask(ctx_, t->TaskID));
    } else {
      EXPECT_EQ(ReadFile(Local(c.name)), content);
    }
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager

namespace sylvane::datatransfer::taskmanager {
namespace {

using transferpeer::Json;

// The facade wires both directions itself: an upload and a download go
// through, progress subscribers hear the running work, and the stores sit
// under the user's folder.
class FacadePeerTest : public FacadeFixture {};

TEST_F(FacadePeerTest, BothDirectionsThroughTheFacade) {
  auto tm = TaskManager::New(FacadeOption(2));
  ASSERT_TRUE(tm.has_value()) << tm.error().Text();
  std::atomic<int> reports{0};
  const auto sub =
      (*tm)->SubscribeTaskProgress(1, std::chrono::milliseconds(1), [&](const model::Progress&) { ++reports; });
  (*tm)->StartProcessTask();
  const Context ctx = Context::Background();

  const std::string upContent = RandomText(300 * 1024, 77);
  WriteFile(Local("f-up.bin"), upContent);
  auto up = FacadeUpload("f-up.bin");
  ASSERT_FALSE((*tm)->CreateUploadTransferTask(ctx, up));

  const std::string downContent = RandomText(200 * 1024 + 1, 78);
  const std::string id = CloudFile("f-down.bin", downContent);
  auto down = FacadeDownload(id, "f-down.bin", downContent.size());
  ASSERT_FALSE((*tm)->CreateDownloadTransferTask(ctx, down));

  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        return (*tm)->GetTransferredSize(1).FromStart == static_cast<std::int64_t>(upContent.size()) &&
               (*tm)->GetTransferredSize(2).FromStart == static_cast<std::int64_t>(downContent.size()) &&
               (*tm)->GetStatistics(1).TaskCount == 0 && (*tm)->GetStatistics(2).TaskCount == 0;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(ReadFile(Local("f-down.bin")), downContent);
  EXPECT_EQ((*tm)->GetHistoryCount(1), 1);  // history is on by default
  EXPECT_EQ((*tm)->GetHistoryCount(2), 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(local_.path()) / "data/dom/user-1/upload/task"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(local_.path()) / "data/dom/user-1/download/history"));
  // Operations on no direction do nothing.
  EXPECT_FALSE((*tm)->CancelTransferTask(ctx, 7, "whatever"));
  EXPECT_FALSE((*tm)->AllowUploadFileCategoryRegex("(", 2));  // download: nothing compiled
  EXPECT_TRUE((*tm)->AllowUploadFileCategoryRegex("(", 1));
  EXPECT_FALSE((*tm)->AllowUploadFileCategoryRegex(".*", 1));
  EXPECT_FALSE((*tm)->GetUseVpc());
  (*tm)->SetUseVpc(true);
  EXPECT_TRUE((*tm)->GetUseVpc());
  (*tm)->SetUseVpc(false);
  EXPECT_NE((*tm)->GetHistoryDao(1), nullptr);
  (*tm)->UnsubscribeTaskProgress(1, sub);
  tm->reset();
}

// The operations on all tasks of a direction, and resolving failed tasks,
// through the facade with the real transfers: paused tasks move nothing
// until resumed, cancelled ones leave no row, file or temporary file, and
// a failed task resolved after its cause is gone completes.
TEST_F(FacadePeerTest, AllTasksAndFailedTasksInBothDirections) {
  auto made = TaskManager::New(FacadeOption(2));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& tm = **made;
  tm.StartProcessTask();
  const Context ctx = Context::Background();
  const auto guard = std::chrono::seconds(120);  // hang guard only

  auto upload = [&](const std::string& name, const std::string& content, bool paused) {
    if (!content.empty()) WriteFile(Local(name), content);
    auto t = FacadeUpload(name);
    t->Paused = paused ? 1 : 0;
    EXPECT_FALSE(tm.CreateUploadTransferTask(ctx, t));
    return t;
  };
  auto download = [&](const std::string& id, const std::string& name, std::size_t size, bool paused) {
    auto t = FacadeDownload(id, name, size);
    t->Paused = paused ? 1 : 0;
    EXPECT_FALSE(tm.CreateDownloadTransferTask(ctx, t));
    return t;
  };
  auto completed = std::make_shared<CompletedFiles>();
  tm.RegisterUploadCallback(completed);
  // Whether the service was ever asked to create a file of this name.
  auto createdInCloud = [&](const std::string& name) {
    for (const auto& r : Requests("/v2/file/create")) {
      if (r.body && r.body->find("\"" + name + "\"") != std::string::npos) return true;
    }
    return false;
  };
  auto cloudHashOf = [&](const std::string& taskId) {
    const std::string id = completed->FileOf(taskId);
    return id.empty() ? std::string() : CloudInfo(id).ContentHash();
  };

  // Paused tasks wait; resuming all of a direction runs them.
  const std::string a = RandomText(150 * 1024, 1), b = RandomText(70 * 1024, 2);
  auto pa = upload("pa.bin", a, true);
  auto pb = upload("pb.bin", b, true);
  const std::string da = RandomText(120 * 1024, 3), db = RandomText(30 * 1024, 4);
  const std::string ida = CloudFile("da.bin", da), idb = CloudFile("db.bin", db);
  download(ida, "da.bin", da.size(), true);
  download(idb, "db.bin", db.size(), true);
  EXPECT_EQ(tm.GetStatistics(1).TaskCount, 2);
  EXPECT_EQ(tm.GetStatistics(2).TaskCount, 2);
  EXPECT_EQ(tm.GetTransferredSize(1).FromStart, 0);
  EXPECT_EQ(tm.GetTransferredSize(2).FromStart, 0);
  EXPECT_FALSE(createdInCloud("pa.bin"));
  ASSERT_FALSE(tm.ResumeAllTransferTask(ctx, 1));
  ASSERT_FALSE(tm.ResumeAllTransferTask(ctx, 2));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return tm.GetStatistics(1).TaskCount == 0 && tm.GetStatistics(2).TaskCount == 0; }, guard));
  EXPECT_EQ(ReadFile(Local("da.bin")), da);
  EXPECT_EQ(ReadFile(Local("db.bin")), db);
  EXPECT_EQ(cloudHashOf(pa->TaskID), Sha1Hex(a));
  EXPECT_EQ(cloudHashOf(pb->TaskID), Sha1Hex(b));

  // Pausing all holds new work; cancelling all leaves nothing behind.
  ASSERT_FALSE(tm.PauseAllTransferTask(ctx, 1));
  ASSERT_FALSE(tm.PauseAllTransferTask(ctx, 2));
  upload("ca.bin", RandomText(90 * 1024, 5), true);
  const std::string dc = RandomText(80 * 1024, 6);
  auto dcTask = download(CloudFile("dc.bin", dc), "dc.bin", dc.size(), true);
  WriteFile(dcTask->GetDownloadTempPath(), "partial");
  ASSERT_FALSE(tm.CancelAllTransferTask(ctx, 1));
  ASSERT_FALSE(tm.CancelAllTransferTask(ctx, 2));
  EXPECT_EQ(tm.GetStatistics(1).TaskCount, 0);
  EXPECT_EQ(tm.GetStatistics(2).TaskCount, 0);
  EXPECT_FALSE(createdInCloud("ca.bin"));
  EXPECT_FALSE(std::filesystem::exists(dcTask->GetDownloadTempPath()));
  EXPECT_FALSE(std::filesystem::exists(Local("dc.bin")));

  // A failed upload (its file missing) and a failed download (the service
  // said the file is gone): resolved once the cause is gone, both complete.
  auto fu = upload("late.bin", "", false);
  const std::string dl = RandomText(40 * 1024, 7);
  const std::string idl = CloudFile("dl.bin", dl);
  Script({{"path", Json("/v2/file/get_download_url")},
          {"times", Json(0)},
          {"status", Json(404)},
          {"code", Json("NotFound.File")},
          {"message", Json("gone")}});
  auto fd = download(idl, "dl.bin", dl.size(), false);
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return tm.GetStatistics(1).FailedTaskCount == 1 && tm.GetStatistics(2).FailedTaskCount == 1; }, guard));
  const std::string late = RandomText(20 * 1024, 8);
  WriteFile(Local("late.bin"), late);
  Script({{"path", Json("/v2/file/get_download_url")}, {"clear", Json(true)}});
  ASSERT_FALSE(tm.ResolveAllFailedTask(ctx, 1));
  auto listed = tm.ListTransferTask(ctx, 2, dao::ListTaskOption{});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->first.size(), 1u);
  ASSERT_FALSE(tm.ResolveFailedTask(ctx, 2, listed->first[0]->TaskID));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return tm.GetStatistics(1).TaskCount == 0 && tm.GetStatistics(2).TaskCount == 0; }, guard));
  EXPECT_EQ(tm.GetStatistics(1).FailedTaskCount, 0);
  EXPECT_EQ(tm.GetStatistics(2).FailedTaskCount, 0);
  EXPECT_EQ(ReadFile(Local("dl.bin")), dl);
  EXPECT_EQ(cloudHashOf(fu->TaskID), Sha1Hex(late));
  (void)fd;
}

TEST(TaskManagerOptionTest, IdsThatAreNotPlainNamesAreRefused) {
  for (const char* bad : {"", ".", "..", "a/b"}) {
    TaskManagerOption o;
    o.DomainID = bad;
    o.UserID = "u";
    o.DbDir = "/nonexistent";
    auto tm = TaskManager::New(std::move(o));
    ASSERT_FALSE(tm.has_value()) << bad;
    EXPECT_TRUE(tm.error().Is(ErrInvalidTaskManagerOption)) << bad;
  }
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
