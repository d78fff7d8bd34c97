/*
 * Runs single operations through the backup upload handler against fake cloud, record, task and
 * history stores, and checks which side gives way. A typical test sets up the cloud record and a
 * local record that remembers a cloud id and revision, makes the two agree or differ, and then
 * looks at the cloud calls, planned uploads, local events and files on disk. The handler's thread
 * is not started: operations run directly on the test's thread, so results can be read as soon as
 * the call returns.
 */
#include "sylvane/domain/syncoperationhandler/backup_upload_operation_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using entity::EntryState;
using syncoperation::OperationAction;

class BackupUploadTest : public handlertest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    handler_ = std::make_unique<BackupUploadOperationHandler>(Parts(), settings_, notify_);
    handler_->Base().SetHistoryRepo(history_);
  }
  void Run(const SyncOperationPtr& op) { handler_->HandleOperation(op); }
  // Sets the two values that the handler compares with the cloud record before it lets a delete
  // through.
  SyncOperationPtr Delete(const std::string& rel, std::string fromID, std::string rev) {
    auto op = Op(OperationAction::Delete, rel);
    op->SyncFromFileID = std::move(fromID);
    op->RevisionID = std::move(rev);
    return op;
  }
  // A local entry synchronised with cloud id and revision.
  void AddSyncedLocal(const std::string& rel, const std::string& id, const std::string& rev, bool dir = false) {
    AddLocal(rel, 1, EntryState::Synced, {1, 1}, dir);
    // The entry is changed on a copy and then stored, so the snapshot gets the new cloud id and
    // revision through its own update call.
    auto e = Local(rel)->Clone();
    e->RemoteFileID = id;
    e->RemoteRevisionID = rev;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
  }

  std::shared_ptr<handlertest::RecordingQueue> notify_ = std::make_shared<handlertest::RecordingQueue>();
  std::unique_ptr<BackupUploadOperationHandler> handler_;
};

// With the switch off, even a delete whose id and revision both match must reach neither the cloud
// nor the history; a log line is its one sign.
TEST_F(BackupUploadTest, DeleteSwitchOffKeepsTheCloudItemAndLeavesNoTrace) {
  AddRemote("f.txt", "F1");
  EXPECT_FALSE(handler_->GetEnableDel());
  Run(Delete("f.txt", "F1", "rev-F1"));
  EXPECT_TRUE(vesk_->Calls().empty());
  EXPECT_NE(Remote("f.txt"), nullptr);
  EXPECT_TRUE(history_->Rows().empty());
  EXPECT_TRUE(Logged("SkipDelOp"));
  EXPECT_FALSE(Logged("BackupUploadOperationHandleSuccess"));
}

TEST_F(BackupUploadTest, DeleteSwitchOn) {
  handler_->SetEnableDelete(true);
  // The synchronised item: trashed.
  AddRemote("f.txt", "F1");
  Run(Delete("f.txt", "F1", "rev-F1"));
  // The revision travels with the call, so the cloud can check it once more at the moment of
  // trashing.
  EXPECT_EQ(vesk_->Calls(), (std::vector<std::string>{"Trash F1 check rev-F1"}));
  EXPECT_EQ(Remote("f.txt"), nullptr);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Error, "");
  // Nothing in the cloud: success without a call, recorded.
  Run(Delete("none.txt", "N", "rev-N"));
  EXPECT_EQ(vesk_->Calls().size(), 1u);
  // The second row belongs to the delete that found nothing, while the number of cloud calls stays
  // at one.
  EXPECT_EQ(history_->Rows().size(), 2u);
}

TEST_F(BackupUploadTest, DeleteOfAChangedCloudItemIsSkippedAndNotRetried) {
  handler_->SetEnableDel(true);
  struct Case {
    const char* name;
    const char* fromID;
    const char* rev;
  };
  // Each case breaks one half of the comparison: the first has the right file F1 with an old
  // revision, the second the right revision with file F0.
  for (const Case& c : {Case{"other revision", "F1", "rev-old"}, Case{"other file", "F0", "rev-F1"}}) {
    SCOPED_TRACE(c.name);
    AddRemote("f.txt", "F1");
    // History is kept across the cases, so the check counts from the rows present before this run.
    const auto rows = history_->Rows().size();
    Run(Delete("f.txt", c.fromID, c.rev));
    EXPECT_TRUE(vesk_->Calls().empty());
    EXPECT_NE(Remote("f.txt"), nullptr);
    ASSERT_EQ(history_->Rows().size(), rows + 1);
    EXPECT_EQ(history_->Rows().back().Error, "ErrSkipOperation");
    // A skipped delete would meet the same changed cloud item again, so no retry may be queued for
    // it.
    EXPECT_TRUE(retry_->Events().empty());
    (void)remote_->DeleteFileByPath(ctx_, P("f.txt"));
  }
}

TEST_F(BackupUploadTest, RenameOfAChangedCloudFileUploadsAgain) {
  WriteFile("b.txt", "x");
  AddRemote("a.txt", "F1");
  // The id matches F1 but the remembered revision is older than the cloud's rev-F1, so the
  // revision comparison alone decides.
  AddSyncedLocal("b.txt", "F1", "rev-older");
  auto op = Op(OperationAction::Rename, "b.txt", false, "a.txt");
  op->Size = 1;
  Run(op);
  EXPECT_TRUE(Logged("CloudRevIDNotMatch"));
  EXPECT_TRUE(vesk_->Renames().empty());
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].LocalPath, P("b.txt"));
  // An empty cloud id means that the upload makes a new cloud file and does not overwrite the
  // changed F1.
  EXPECT_EQ(tasks_->Uploads()[0].CloudFileID, "");
}

TEST_F(BackupUploadTest, MoveOfAReplacedCloudFolderAnnouncesTheFolderAgain) {
  stdfs::create_directories(P("x/d"));
  AddRemote("d", "D2", true);
  AddRemote("x", "X", true);
  AddSyncedLocal("x", "X", "rev-X", true);
  // The remembered revision equals the cloud's and just the id differs, D1 against D2, so the log
  // must name the id as the reason.
  AddSyncedLocal("x/d", "D1", "rev-D2", true);
  auto op = Op(OperationAction::Move, "x/d", true, "d");
  Run(op);
  EXPECT_TRUE(Logged("CloudFileIDNotMatch"));
  // The record has to be gone before the announced folder is handled, or the folder would look
  // already known.
  EXPECT_EQ(Local("x/d"), nullptr);
  ASSERT_EQ(notify_->Events().size(), 1u);
  const auto evt = notify_->Events()[0];
  EXPECT_EQ(evt->Path, P("x/d"));
  EXPECT_EQ(evt->Action, fsevent::EventAction::Create);
  EXPECT_EQ(evt->FileID, *fs::GetInodeString(P("x/d")));
  EXPECT_TRUE(evt->ID.Equal(op->SeqID));
  EXPECT_TRUE(vesk_->Calls().empty());
}

TEST_F(BackupUploadTest, TakenTargetStepsAside) {
  // Rename and move share one path through the handler but reach it by different actions, so the
  // same expectations are run for both.
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "rename");
    stdfs::create_directories(P("dir"));
    const std::string target = move ? "dir/b.txt" : "b.txt";
    WriteFile(target, "x");
    AddRemote("a.txt", "F1");
    AddRemote(target, "B1");
    AddSyncedLocal(target, "F1", "rev-F1");
    Run(Op(move ? OperationAction::Move : OperationAction::Rename, target, false, "a.txt"));
    EXPECT_FALSE(stdfs::exists(P(target)));
    // The expected name comes from the naming function that the handler uses, so the test relies
    // on it giving the same name for the same input.
    EXPECT_TRUE(stdfs::exists(runtime::JoinPath(runtime::DirPath(P(target)), fs::AutoRenameLocalFile("b.txt"))));
    EXPECT_EQ(Remote(target)->ID, "B1");
    EXPECT_TRUE(vesk_->Calls().empty());
    // Both rounds use a.txt as the source, and leftovers from the first would change what the
    // second finds.
    stdfs::remove_all(P("dir"));
    stdfs::remove(P(fs::AutoRenameLocalFile("b.txt")));
    (void)remote_->DeleteFileByPath(ctx_, P("a.txt"));
    (void)remote_->DeleteFileByPath(ctx_, P(target));
    (void)local_->DeleteFileByPath(ctx_, P(target));
  }
}

TEST_F(BackupUploadTest, UnchangedSourceWithFreeTargetRenamesInTheCloud) {
  WriteFile("b.txt", "x");
  AddRemote("a.txt", "F1");
  AddSyncedLocal("b.txt", "F1", "rev-F1");
  Run(Op(OperationAction::Rename, "b.txt", false, "a.txt"));
  // One rename call and no upload: the cloud keeps file F1 and just its name changes.
  EXPECT_EQ(vesk_->Calls(), (std::vector<std::string>{"Rename F1 b.txt"}));
  EXPECT_EQ(Remote("b.txt")->ID, "F1");
}

TEST_F(BackupUploadTest, CreateOverTheOtherKindStepsAside) {
  // The local side is a folder and the cloud record a file of the same name, so the kinds differ
  // and the folder has to move.
  stdfs::create_directories(P("n"));
  AddRemote("n", "FILE-N");  // a synchronised cloud file
  Run(Op(OperationAction::Create, "n", true));
  EXPECT_TRUE(stdfs::is_directory(P(fs::AutoRenameLocalFile("n"))));
  EXPECT_TRUE(vesk_->Calls().empty());
  // Same kind: the plain handler's overwrite.
  WriteFile("f.txt", "abc");
  AddRemote("f.txt", "F1");
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 3;
  Run(op);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  // The upload carries the existing id F1, which makes it a new version of that file and not a
  // second file.
  EXPECT_EQ(tasks_->Uploads()[0].CloudFileID, "F1");
}

TEST_F(BackupUploadTest, ModifyOfAFolderIsACreate) {
  // Calls the method directly, because the point is the operation it hands back: it must be
  // present and carry the changed action.
  auto r = handler_->DoModifyOp(ctx_, Op(OperationAction::Modify, "d", true));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
