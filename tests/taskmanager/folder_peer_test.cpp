// Folder transfers through the task manager's facade against the
// drive-service simulator with nginx as its object storage: a local tree
// goes up level by level and lands with the same names and SHA-1s, then
// the cloud folder comes down again into a new local tree, byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/testing/wait.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

namespace fsys = std::filesystem;
using runtime::Context;
using transferpeer::RandomText;
using transferpeer::ReadFile;
using transferpeer::Sha1Hex;
using transferpeer::WriteFile;

class FolderPeerTest : public transferpeer::DriveStorageFixture {
 protected:
  // Relative path -> SHA-1 of every file below a cloud folder; `ids` gets
  // the file ids by the same paths.
  std::map<std::string, std::string> CloudTree(const std::string& folderId, std::map<std::string, std::string>& ids,
                                               const std::string& prefix = "") {
    std::map<std::string, std::string> out;
    std::string marker;
    do {
      auto page = vesk_->ListFileMeta(Context::Background(), "1", "", folderId, marker, 100);
      EXPECT_TRUE(page.has_value());
      if (!page) return out;
      for (const auto& f : page->Items) {
        if (f.Type() == "folder") {
          out.merge(CloudTree(f.FileID(), ids, prefix + f.Name() + "/"));
        } else {
          out[prefix + f.Name()] = f.ContentHash();
          ids[prefix + f.Name()] = f.FileID();
        }
      }
      marker = page->NextMarker;
    } while (!marker.empty());
    return out;
  }

  // Relative path -> SHA-1 of every file below a local folder.
  static std::map<std::string, std::string> LocalTree(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fsys::relative(e.path(), root).string()] = Sha1Hex(ReadFile(e.path().string()));
    }
    return out;
  }

  std::string ChildFolder(const std::string& parent, const std::string& name) {
    auto page = vesk_->ListFileMeta(Context::Background(), "1", "", parent, "", 100);
    EXPECT_TRUE(page.has_value());
    if (!page) return "";
    for (const auto& f : page->Items) {
      if (f.Name() == name && f.Type() == "folder") return f.FileID();
    }
    return "";
  }
};

TEST_F(FolderPeerTest, TreeGoesUpAndComesBackByteForByte) {
  TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user-1";
  o.DbDir = (fsys::path(local_.path()) / "data").string();
  o.Vesk = vesk_;
  o.Conn = conn_;
  o.UploadWorkers = 2;
  o.DownloadWorkers = 2;
  auto made = TaskManager::New(std::move(o));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto& tm = **made;
  tm.StartProcessTask();
  const Context ctx = Context::Background();

  const fsys::path src = fsys::path(local_.path()) / "src" / "tree";
  fsys::create_directories(src / "sub" / "deeper");
  fsys::create_directories(src / "empty-dir");
  WriteFile((src / "a.bin").string(), RandomText(300 * 1024 + 3, 11));
  WriteFile((src / "notes").string(), "no extension here\n");
  WriteFile((src / "sub" / "b.bin").string(), RandomText(100 * 1024, 12));
  WriteFile((src / "sub" / "deeper" / "c.txt").string(), RandomText(1500, 13));
  WriteFile((src / ".hidden").string(), "stays home");
  WriteFile((src / "sub" / "draft.tmp").string(), "stays home too");
  auto want = LocalTree(src);
  want.erase(".hidden");
  want.erase("sub/draft.tmp");
  ASSERT_EQ(want.size(), 4u);

  auto up = std::make_shared<model::UploadScanTask>();
  up->LocalPath = src.string();
  up->CloudDriveID = "1";
  up->CloudParentFileID = "root";
  up->CheckNameMode = "refuse";
  ASSERT_FALSE(tm.CreateUploadTransferTask(ctx, up));
  // A hang guard only.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto scans = tm.Upload().UploadScanDao()->ListScanTask(ctx, {});
        return tm.GetHistoryCount(1) == static_cast<std::int64_t>(want.size()) && scans && scans->empty() &&
               tm.GetStatistics(1).TaskCount == 0;
      },
      std::chrono::seconds(120)));
  const std::string cloudTree = ChildFolder("root", "tree");
  ASSERT_FALSE(cloudTree.empty());
  std::map<std::string, std::string> ids;
  EXPECT_EQ(CloudTree(cloudTree, ids), want);
  EXPECT_FALSE(ChildFolder(cloudTree, "empty-dir").empty());
  // The simulator serves a download from the object stored under the file
  // id, while an upload leaves its parts under the upload id: place each
  // file's bytes where its download will look.
  for (const auto& [rel, id] : ids) nginx_->put(id, ReadFile((src / rel).string()));

  const fsys::path back = fsys::path(local_.path()) / "back" / "tree";
  auto down = std::make_shared<model::DownloadScanTask>();
  down->LocalPath = back.string();
  down->CloudDriveID = "1";
  down->CloudFileID = cloudTree;
  down->DomainID = "dom";
  down->UserID = "user-1";
  ASSERT_FALSE(tm.CreateDownloadTransferTask(ctx, down));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto scans = tm.Download().DownloadScanDao()->ListScanTask(ctx, {});
        return tm.GetHistoryCount(2) == static_cast<std::int64_t>(want.size()) && scans && scans->empty() &&
               tm.GetStatistics(2).TaskCount == 0;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(LocalTree(back), want);
  EXPECT_TRUE(fsys::is_directory(back / "empty-dir"));
  tm.StopProcessTask();
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
