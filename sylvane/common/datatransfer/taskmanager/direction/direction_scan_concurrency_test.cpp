// The folder tasks of a direction manager: stored in the direction's scan
// store, expanded by its scan scheduler's workers level by level into file
// tasks that its file scheduler runs, and removed by cancel-all.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"
#include "sylvane/common/datatransfer/taskmanager/worker/scan_vesk_test_util.h"
#include "sylvane/common/datatransfer/taskmanager/worker/scan_worker.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

namespace fsys = std::filesystem;
namespace vv = ::sylvane::vesk::v2;
using model::TransferAction;

// Completes every transfer at once and keeps the local paths it was given.
class InstantTransfer final : public upload::FileUploader, public download::FileDownloader {
 public:
  // Both calls return success without any report through the callback, yet the tests wait for the
  // file rows to go: the plain return has to be enough to finish a task.
  clienterror::Error Upload(const runtime::Context&, model::TransferTask& t) override { return Keep(t); }
  clienterror::Error Download(const runtime::Context&, model::TransferTask& t) override { return Keep(t); }
  // Returns a copy made under the lock, because the tests poll it while workers are still adding.
  std::set<std::string> Paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  clienterror::Error Keep(const model::TransferTask& t) {
    std::lock_guard lk(mu_);
    // A set, so a path transferred twice counts once: the sizes the tests wait for count distinct
    // files, not transfers.
    paths_.insert(t.LocalPath);
    return nullptr;
  }
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

vv::FileInfo Entry(const std::string& name, const std::string& type, const std::string& id) {
  auto f = std::make_shared<vv::api::File>();
  f->Name = name;
  f->Type = type;
  f->FileId = id;
  f->DriveId = "drv";
  // A folder entry keeps its size unset; a file gets one byte.
  if (type == "file") f->Size = 1;
  return vv::FileInfo(std::move(f));
}

class DirectionScanTest : public daotest::StoreTest {
 protected:
  // Returns null when the manager cannot be built, as a fatal assertion is not possible in a
  // function with a result; callers check the pointer first.
  std::unique_ptr<DirectionTaskManager> Make(TransferAction action) {
    DirectionOptions o;
    o.Base.DomainID = "dom";
    o.Base.UserID = "user";
    o.Base.Logger = logger_;
    o.Base.Clock = clock_;
    o.Base.Ctx = runtime::Context::Background(clock_);
    // A folder of its own, apart from the "src" and "dl" trees that the scans read and write.
    o.TransferDir = (dir_ / "db").string();
    o.Action = action;
    o.FileWorkers = 2;
    // Set explicitly, as 0 would start the direction's default of 20 or 10 workers.
    o.ScanWorkers = 3;
    auto basePolicy = std::make_shared<policy::BasePolicy>(clock_);
    auto down = std::make_shared<policy::FileDownloadPolicy>(basePolicy);
    // The file workers and scan workers capture these same two policy objects, so what a scan
    // decides and what a transfer prepares come from one policy.
    auto up = std::make_shared<policy::FileUploadPolicy>(basePolicy, policy::NewVeskUploadPartSource(vesk_));
    o.DownloadPolicy = down;
    o.UploadPolicy = up;
    auto transfer = transfer_;
    o.NewFileWorker = [transfer, up, down](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                           DirectionTaskManager& tm) -> worker::WorkerPtr {
      FileWorkerDeps deps;
      deps.TaskDao = &tm.Base().TaskDao();
      deps.Logger = tm.Base().Options().Logger;
      if (tm.Action() == TransferAction::kDownload) {
        return NewFileDownloadWorker(poolCtx, std::move(queue), deps, down, transfer);
      }
      return NewFileUploadWorker(poolCtx, std::move(queue), deps, up,
                                 [transfer](const runtime::Context&,
                                            const model::TransferTask&) -> upload::FileUploader& { return *transfer; });
    };
    // Copied for the capture, so that the factory holds its own share and does not depend on the
    // fixture.
    auto vesk = vesk_;
    o.NewScanWorker = [vesk, up, down](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                       std::function<void(const worker::TaskPtr&)> push,
                                       DirectionTaskManager& tm) -> worker::WorkerPtr {
      if (tm.Action() == TransferAction::kDownload) {
        DownloadScanDeps d;
        d.Vesk = vesk;
        d.TaskDao = &tm.Base().TaskDao();
        // Each branch takes the scan store of its own direction; the other one is null in this
        // manager.
        d.ScanDao = tm.DownloadScanDao();
        d.Policy = down;
        d.Logger = tm.Base().Options().Logger;
        // The push function leads back to the scan scheduler: through it a scan of one folder
        // hands over the child folders it stored, which is how deeper levels get scanned.
        return NewDownloadScanWorker(poolCtx, std::move(queue), std::move(d), std::move(push));
      }
      UploadScanDeps u;
      u.Vesk = vesk;
      u.TaskDao = &tm.Base().TaskDao();
      u.ScanDao = tm.UploadScanDao();
      u.Policy = up;
      u.Logger = tm.Base().Options().Logger;
      return NewUploadScanWorker(poolCtx, std::move(queue), std::move(u), std::move(push));
    };
    auto m = DirectionTaskManager::New(std::move(o));
    EXPECT_TRUE(m.has_value());
    if (!m) return nullptr;
    (*m)->StartProcessTask();
    return std::move(*m);
  }

  static std::size_t UploadScanRows(DirectionTaskManager& tm, const runtime::Context& ctx) {
    auto rows = tm.UploadScanDao()->ListScanTask(ctx, {});
    // A failed listing gives 999, so a wait for 0 rows cannot pass on an error.
    return rows ? rows->size() : 999;
  }
  // Needs a download manager, just as the function above needs an upload one: the store pointer is
  // used without a null check.
  static std::size_t DownloadScanRows(DirectionTaskManager& tm, const runtime::Context& ctx) {
    auto rows = tm.DownloadScanDao()->ListScanTask(ctx, {});
    return rows ? rows->size() : 999;
  }
  static std::size_t FileRows(DirectionTaskManager& tm, const runtime::Context& ctx) {
    auto rows = tm.Base().TaskDao().ListTransferTask(ctx, {});
    return rows ? rows->size() : 999;
  }

  std::shared_ptr<scantest::RecordingScanVesk> vesk_ = std::make_shared<scantest::RecordingScanVesk>();
  std::shared_ptr<InstantTransfer> transfer_ = std::make_shared<InstantTransfer>();
};

TEST_F(DirectionScanTest, FolderUploadExpandsEveryLevelIntoUploads) {
  const fsys::path root = dir_ / "src" / "album";
  // Three nested folders with one file in each, so that every level has to be both created and
  // listed.
  fsys::create_directories(root / "a" / "b");
  for (const auto& f : {root / "1.jpg", root / "a" / "2.jpg", root / "a" / "b" / "3.jpg"}) std::ofstream(f) << "x";
  auto tm = Make(TransferAction::kUpload);
  ASSERT_TRUE(tm);
  auto scan = std::make_shared<model::UploadScanTask>();
  scan->LocalPath = root.string();
  scan->CloudDriveID = "drv";
  scan->CloudParentFileID = "root";
  scan->CheckNameMode = "refuse";
  ASSERT_FALSE(tm->CreateScanTask(ctx_, std::make_shared<UploadScanTaskItem>(scan)));
  // The TaskID field is filled after the create; the cancel test looks its row up by that field.
  EXPECT_EQ(scan->TaskID, scan->GetTaskID());
  // The transfers are awaited before the rows: the file table is also empty before the first scan
  // has stored anything, so zero rows alone would prove nothing.
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->Paths().size() == 3; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return UploadScanRows(*tm, ctx_) == 0 && FileRows(*tm, ctx_) == 0; }));
  EXPECT_EQ(transfer_->Paths(), (std::set<std::string>{(root / "1.jpg").string(), (root / "a" / "2.jpg").string(),
                                                       (root / "a" / "b" / "3.jpg").string()}));
  std::set<std::string> folders;
  for (const auto& c : vesk_->MkdirCalls()) folders.insert(c.parentID + "/" + c.name);
  // Each entry is the parent's id and the new name. "album" is made under "root" and gets "dir-1",
  // "a" is made in "dir-1" and gets "dir-2", and "b" goes there. A child needs its parent's id
  // first, so the numbers are the same in every run, however the three workers share the work.
  EXPECT_EQ(folders, (std::set<std::string>{"root/album", "dir-1/a", "dir-2/b"}));
}

TEST_F(DirectionScanTest, FolderDownloadMakesTheLocalTree) {
  // Set before the manager starts, so no scan worker can call it while it is being assigned. An
  // unknown parent gets an empty page.
  vesk_->onList = [](const scantest::ScanListCall& c) -> vv::Result<vv::Page<vv::FileInfo>> {
    vv::Page<vv::FileInfo> p;
    if (c.parentID == "cf-root") p.Items = {Entry("x.bin", "file", "fx"), Entry("inner", "folder", "cf-inner")};
    if (c.parentID == "cf-inner") p.Items = {Entry("y.bin", "file", "fy")};
    return p;
  };
  auto tm = Make(TransferAction::kDownload);
  ASSERT_TRUE(tm);
  const fsys::path root = dir_ / "dl" / "got";
  auto scan = std::make_shared<model::DownloadScanTask>();
  scan->LocalPath = root.string();
  scan->CloudDriveID = "drv";
  scan->CloudFileID = "cf-root";
  scan->DomainID = "dom";
  scan->UserID = "user";
  ASSERT_FALSE(tm->CreateScanTask(ctx_, std::make_shared<DownloadScanTaskItem>(scan)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->Paths().size() == 2; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return DownloadScanRows(*tm, ctx_) == 0 && FileRows(*tm, ctx_) == 0; }));
  // The played transfer writes nothing to disk, so this folder can only have been made by the
  // scan.
  EXPECT_TRUE(fsys::is_directory(root / "inner"));
  EXPECT_EQ(transfer_->Paths(),
            (std::set<std::string>{(root / "x.bin").string(), (root / "inner" / "y.bin").string()}));
}

TEST_F(DirectionScanTest, FolderTaskOfTheOtherDirectionIsRefused) {
  auto tm = Make(TransferAction::kUpload);
  ASSERT_TRUE(tm);
  auto scan = std::make_shared<model::DownloadScanTask>();
  scan->LocalPath = (dir_ / "x").string();
  // The task itself is well formed; only its kind does not fit an upload manager.
  auto err = tm->CreateScanTask(ctx_, std::make_shared<DownloadScanTaskItem>(scan));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "InvalidTaskType");
  // A null task is refused with the same text instead of being dereferenced.
  EXPECT_EQ(tm->CreateScanTask(ctx_, nullptr).Text(), "InvalidTaskType");
  // Both refusals came before anything was stored.
  EXPECT_EQ(UploadScanRows(*tm, ctx_), 0u);
}

TEST_F(DirectionScanTest, CancelAllRemovesFolderTasksAndKeepsScanning) {
  const clienterror::Code refused{"ErrTestRefused"};
  // Read on a scan worker's thread while the test changes it, hence atomic. The hook captures it
  // by reference, so it is declared before the manager, which is then destroyed first and takes
  // its workers with it.
  std::atomic<bool> refuse{true};
  vesk_->onMkdir = [&](const scantest::MkdirCall& c) -> vv::Result<std::string> {
    if (refuse.load()) return std::unexpected(refused);
    // Names the id after the folder: "stuck" becomes "dir-stuck".
    return "dir-" + c.name;
  };
  const fsys::path root = dir_ / "src" / "stuck";
  fsys::create_directories(root);
  std::ofstream(root / "f") << "x";
  auto tm = Make(TransferAction::kUpload);
  ASSERT_TRUE(tm);
  auto scan = std::make_shared<model::UploadScanTask>();
  scan->LocalPath = root.string();
  scan->CloudDriveID = "drv";
  scan->CloudParentFileID = "root";
  ASSERT_FALSE(tm->CreateScanTask(ctx_, std::make_shared<UploadScanTaskItem>(scan)));
  // The folder cannot be made: the row stays with its error.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    // Waiting for the stored error, and not just for the row, makes sure that the scan has run and
    // failed before everything is cancelled.
    auto row = tm->UploadScanDao()->GetScanTask(ctx_, scan->TaskID);
    return row && row->Error == "ErrTestRefused";
  }));
  ASSERT_FALSE(tm->CancelAllTransferTask(ctx_));
  // No wait here: the rows have to be gone when cancel-all returns.
  EXPECT_EQ(UploadScanRows(*tm, ctx_), 0u);
  EXPECT_FALSE(tm->Base().IsAllPaused());

  // The scan scheduler runs on: a new folder task goes through.
  refuse = false;
  // The copy carries the same TaskID as the cancelled task, so this also shows that the id can be
  // stored again after its row was removed.
  auto again = std::make_shared<model::UploadScanTask>(*scan);
  ASSERT_FALSE(tm->CreateScanTask(ctx_, std::make_shared<UploadScanTaskItem>(again)));
  // One path, for the single file "f" in the folder.
  ASSERT_TRUE(testutil::WaitUntil([&] { return transfer_->Paths().size() == 1; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return UploadScanRows(*tm, ctx_) == 0; }));
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
