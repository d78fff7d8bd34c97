#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace stdfs = std::filesystem;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;

// A cloud file `x` and a local folder `x` made at once: the upload of the
// folder meets the file, the download of the file meets the folder, each on
// its own handler thread. Whatever the interleaving, exactly one of the two
// steps aside and the other keeps the name.
class StepAsideConcurrencyTest : public handlertest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    gate_->SetOnWait([this] {
      std::lock_guard l(mu_);
      uploadWaits_ = true;
      cv_.notify_all();
    });
    stdfs::create_directories(P("x"));
    WriteFile("x/in", "L");
    AddLocal("x", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    AddRemote("x", "file-x", false, entity::EntryState::WaitToDownload);
    vesk_->filesAtNames["x"] = CreatedDir{"drive", "cloud-root", "file-x", "x", "rev-file-x", "file", true};
    auto parts = Parts();
    parts.asideGate = gate_;
    up_ = std::make_unique<UploadOperationHandler>(parts, settings_);
    up_->Base().SetHistoryRepo(history_);
    bin_ = std::make_shared<handlertest::FolderRecycleBin>((dir_ / "trash").string());
    down_ = std::make_unique<DownloadOperationHandler>(parts, bin_);
    down_->Base().SetHistoryRepo(std::make_shared<handlertest::FakeHistoryRepo>());
  }

  SyncOperationPtr FolderUp() { return Op(OperationAction::Create, "x", true); }
  SyncOperationPtr FileDown() {
    auto op = Op(OperationAction::Create, "x");
    op->ID = "op-2";
    op->EventID = "rn-1-2";
    op->Direction = SyncDirection::Download;
    op->FileID = "file-x";
    op->DriveID = "drive";
    op->RevisionID = "rev-file-x";
    op->Size = 1;
    return op;
  }

  // One step aside in all: the local folder under its conflict name, or the
  // cloud file renamed; never both.
  void ExpectOneStepAside() {
    const bool folderAside = stdfs::exists(P(fs::AutoRenameLocalFile("x")));
    const auto renames = vesk_->Renames();
    EXPECT_EQ(static_cast<int>(folderAside) + static_cast<int>(renames.size()), 1)
        << "folder aside: " << folderAside << ", cloud renames: " << renames.size();
    if (!folderAside) {
      EXPECT_TRUE(stdfs::is_directory(P("x")));
    }
  }

  std::shared_ptr<snapshot::StoreGate> gate_ = std::make_shared<snapshot::StoreGate>();
  std::shared_ptr<handlertest::FolderRecycleBin> bin_;
  std::unique_ptr<UploadOperationHandler> up_;
  std::unique_ptr<DownloadOperationHandler> down_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool uploadWaits_ = false;
  bool uploadDone_ = false;
};

// The folder's create met the file; before it acts, the download renames
// the file aside for the folder. The name is free then: the folder keeps it.
TEST_F(StepAsideConcurrencyTest, FolderKeepsTheNameTheCloudFileLeftForIt) {
  vesk_->afterCreateDir = [this] { down_->HandleOperation(FileDown()); };
  up_->HandleOperation(FolderUp());
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "file-x");
  ExpectOneStepAside();
}

// The download saw the folder and is renaming the file aside when the
// folder's create meets the file: the upload waits for that rename and
// then finds the name free.
TEST_F(StepAsideConcurrencyTest, FolderCreateMeetingAFileBeingRenamedAsideWaitsForIt) {
  std::thread upload;
  vesk_->beforeRename = [this, &upload] {
    upload = std::thread([this] {
      up_->HandleOperation(FolderUp());
      std::lock_guard l(mu_);
      uploadDone_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return uploadDone_ || uploadWaits_; });
  };
  down_->HandleOperation(FileDown());
  ASSERT_TRUE(upload.joinable());
  upload.join();
  ExpectOneStepAside();
  EXPECT_TRUE(stdfs::is_directory(P("x")));
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
