// The backup's download side: a cloud change rebuilds or marks the local
// item instead of downloading over it.

#include "sylvane/domain/syncoperationhandler/backup_download_operation_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/domain/syncoperationhandler/download_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace stdfs = std::filesystem;
using entity::EntryState;
using handlertest::DownloadHandlerTest;
using handlertest::ReadFile;
using handlertest::WriteFile;
using syncoperation::OperationAction;

// Swaps the shared fixture's handler for the backup download one and gives it a recording queue
// for local events. A test can then run an operation on its own thread through HandleOperation and
// look at disk, records, events and history afterwards.
class BackupDownloadHandlerTest : public DownloadHandlerTest {
 protected:
  void SetUp() override {
    DownloadHandlerTest::SetUp();
    // The fixture's handler goes first, so that two handlers never share the fakes.
    handler_.reset();
    backup_ = std::make_unique<BackupDownloadOperationHandler>(Parts(), notify_, gen_);
    backup_->Base().SetHistoryRepo(history_);
  }
  std::shared_ptr<handlertest::RecordingQueue> notify_ = std::make_shared<handlertest::RecordingQueue>();
  // The 9 comes back as the Epoch of a queued event's sequence number, which shows that the number
  // was drawn from this generator.
  std::shared_ptr<watcher::StatIdGenerator> gen_ =
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("b", 9));
  std::unique_ptr<BackupDownloadOperationHandler> backup_;
};

TEST_F(BackupDownloadHandlerTest, CloudDeleteRebuildsTheLocalFile) {
  WriteFile(P("keep.txt"), "12345678");
  AddLocal("keep.txt");
  backup_->HandleOperation(Op(OperationAction::Delete, "keep.txt"));
  // The record goes while the bytes stay, so the queued create can bring the file in again as a
  // new item.
  EXPECT_EQ(Local("keep.txt"), nullptr);
  EXPECT_EQ(ReadFile(P("keep.txt")), "12345678");
  ASSERT_EQ(notify_->Events().size(), 1u);
  const auto& e = *notify_->Events()[0];
  EXPECT_EQ(e.Action, fsevent::EventAction::Create);
  EXPECT_EQ(e.EventSource, fsevent::EventSource::Local);
  EXPECT_EQ(e.EventType, fsevent::EventType::NotifyEvent);
  EXPECT_EQ(e.Path, P("keep.txt"));
  EXPECT_EQ(e.Size, 8);
  EXPECT_EQ(e.FileID, *fs::GetInodeString(P("keep.txt")));
  EXPECT_EQ(e.ID.Epoch, 9u);
  EXPECT_TRUE(Logged("TriggerRebuildCloudFiles"));
  EXPECT_TRUE(history_->Rows().empty());
  EXPECT_TRUE(tasks_->Created().empty());
}

TEST_F(BackupDownloadHandlerTest, CloudRenameOfAFolderRebuildsTheOldOne) {
  stdfs::create_directories(P("A"));
  AddLocal("A");
  AddRemote("B", "f-B", true);
  // B is the new cloud path and A the old one, which is still the name on disk. The event is
  // therefore expected for A, and no B may appear locally.
  backup_->HandleOperation(Op(OperationAction::Rename, "B", true, "A"));
  EXPECT_EQ(Remote("B")->State, EntryState::Synced);
  EXPECT_EQ(Local("A"), nullptr);
  ASSERT_EQ(notify_->Events().size(), 1u);
  EXPECT_EQ(notify_->Events()[0]->Path, P("A"));
  EXPECT_TRUE(notify_->Events()[0]->IsDir());
  EXPECT_TRUE(stdfs::is_directory(P("A")));
  EXPECT_FALSE(stdfs::exists(P("B")));

  // Without a cloud entry at the new path it is logged and still rebuilt.
  stdfs::create_directories(P("C"));
  AddLocal("C");
  backup_->HandleOperation(Op(OperationAction::Move, "D", true, "C"));
  EXPECT_TRUE(Logged("UpdateRemoteEntryErr"));
  // One event from A and one from C: the missing cloud record for D costs a log line but does not
  // stop the rebuild.
  EXPECT_EQ(notify_->Events().size(), 2u);
}

// Four operations fail at four different steps, and each leaves one history row in the order run,
// so the errors are compared by index.
TEST_F(BackupDownloadHandlerTest, RebuildFailuresReachTheHistory) {
  // No local entry.
  WriteFile(P("loose.txt"), "l");
  backup_->HandleOperation(Op(OperationAction::Delete, "loose.txt"));
  // Now a folder where a file was.
  stdfs::create_directories(P("kind"));
  AddLocal("kind");
  // The operation says file while the disk holds a folder. The local record is already gone when
  // the mismatch is found, so it is expected to be null although the operation fails.
  backup_->HandleOperation(Op(OperationAction::Delete, "kind", false));
  EXPECT_EQ(Local("kind"), nullptr);
  // Gone from the disk.
  WriteFile(P("vanished.txt"), "v");
  AddLocal("vanished.txt");
  stdfs::remove(P("vanished.txt"));
  backup_->HandleOperation(Op(OperationAction::Delete, "vanished.txt"));
  // A conflict rename into a missing folder.
  WriteFile(P("r.txt"), "r");
  AddLocal("r.txt");
  backup_->HandleOperation(Op(OperationAction::RenameToResolve, "nofolder/r (1).txt", false, "r.txt"));
  const auto errs = HistoryErrors();
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0], "ErrorEntryNotFound");
  EXPECT_EQ(errs[1], "ErrOperationConflict");
  EXPECT_EQ(errs[2], "ErrStatLocalFileFailed");
  EXPECT_EQ(errs[3], "ErrRenameLocalFileFailed");
  EXPECT_TRUE(notify_->Events().empty());
  EXPECT_EQ(ReadFile(P("r.txt")), "r");
}

TEST_F(BackupDownloadHandlerTest, CloudCreateAndModifyOnlyMarkTheEntry) {
  AddRemote("new.txt", "f-new.txt");
  backup_->HandleOperation(Op(OperationAction::Create, "new.txt"));
  EXPECT_EQ(Remote("new.txt")->State, EntryState::Synced);
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_FALSE(stdfs::exists(P("new.txt")));
}

TEST_F(BackupDownloadHandlerTest, RunsOnTheHandlerThread) {
  WriteFile(P("t.txt"), "t");
  AddLocal("t.txt");
  ASSERT_FALSE(backup_->Start());
  backup_->Push(Op(OperationAction::Delete, "t.txt"));
  // The queue is first in, first out, so once the wait for this end marker returns, the delete has
  // been handled and its event can be counted before Stop.
  backup_->Push(syncoperation::NewEndSyncOperation());
  backup_->WaitEndOperationNotify();
  EXPECT_EQ(notify_->Events().size(), 1u);
  backup_->Stop();
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
