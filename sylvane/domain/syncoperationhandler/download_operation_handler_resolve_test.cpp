// The download handler's modifies and no-ops, the names and paths it
// refuses, and the renames that resolve a clash: before a download and at
// its final rename.

#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncoperationhandler/download_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;
using handlertest::DownloadHandlerTest;
using handlertest::ReadFile;
using handlertest::WriteFile;
using syncoperation::OperationAction;

TEST_F(DownloadHandlerTest, ModifySkipsNewerLocalCopiesAndKnownRevisions) {
  WriteFile(P("m.txt"), "local");
  AddLocal("m.txt", EntryState::Synced, "d-old-task");
  AddRemote("m.txt", "f-m.txt", false, EntryState::Synced);
  // The local copy is newer than its entry.
  struct timespec later[2] = {{0, UTIME_OMIT}, {4000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("m.txt").c_str(), later, 0), 0);
  handler_->HandleOperation(Op(OperationAction::Modify, "m.txt"));
  EXPECT_TRUE(Logged("doModifyOpSkip"));
  EXPECT_TRUE(tasks_->Created().empty());
  ASSERT_EQ(tasks_->Cancelled().size(), 1u);
  EXPECT_EQ(tasks_->Cancelled()[0].second, "d-old-task");

  // The entry already records this file and revision.
  WriteFile(P("k.txt"), "known");
  AddLocal("k.txt");
  AddRemote("k.txt", "f-k.txt", false, EntryState::Synced);
  auto le = Local("k.txt");
  le->RemoteRevisionID = "rev-f-k.txt";
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("k.txt"), le));
  handler_->HandleOperation(Op(OperationAction::Modify, "k.txt"));
  EXPECT_TRUE(tasks_->Created().empty());

  // An older local copy of another revision is downloaded again.
  WriteFile(P("n.txt"), "stale");
  AddLocal("n.txt");
  AddRemote("n.txt", "f-n.txt", false, EntryState::Synced);
  auto newer = Op(OperationAction::Modify, "n.txt");
  newer->RemoteModify = runtime::Time::FromUnix(1700000000);
  handler_->HandleOperation(newer);
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("n.txt"));

  // Only the time moved: the file holds its recorded bytes, nothing of it
  // goes up, and the cloud's edit comes down.
  WriteFile(P("t.txt"), "touched");
  AddLocal("t.txt");
  AddRemote("t.txt", "f-t.txt", false, EntryState::Synced);
  auto touched = Local("t.txt");
  touched->Hash = *fs::GetSha1(P("t.txt"));
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("t.txt"), touched));
  ASSERT_EQ(::utimensat(AT_FDCWD, P("t.txt").c_str(), later, 0), 0);
  auto edit = Op(OperationAction::Modify, "t.txt");
  edit->RemoteModify = runtime::Time::FromUnix(1700000000);
  handler_->HandleOperation(edit);
  ASSERT_EQ(tasks_->Created().size(), 2u);
  EXPECT_EQ(tasks_->Created()[1].LocalPath, P("t.txt"));
}

// A cloud edit followed to the name a local rename gave runs beside the
// upload of that rename: the cloud record may still stand at the old name.
// It is found by its id and the new content comes down at the new name; an
// id the records do not hold still fails.
TEST_F(DownloadHandlerTest, ModifyAtARenamedFilesNewNameFindsTheCloudRecordByItsID) {
  WriteFile(P("new.txt"), "old content");
  AddLocal("new.txt");
  AddRemote("old.txt", "f-file", false, EntryState::Synced);
  auto op = Op(OperationAction::Modify, "new.txt");
  op->FileID = "f-file";
  op->RevisionID = "rev-edited";
  op->RemoteModify = runtime::Time::FromUnix(1700000000);
  handler_->HandleOperation(op);
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("new.txt"));
  EXPECT_EQ(tasks_->Created()[0].CloudFileID, "f-file");

  auto unknown = Op(OperationAction::Modify, "new.txt");
  unknown->FileID = "f-nowhere";
  auto r = handler_->DoModifyOp(ctx_, unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(snapshot::ErrorEntryNotFound));
  EXPECT_EQ(tasks_->Created().size(), 1u);
}

TEST_F(DownloadHandlerTest, ModifyOfAFolderCreatesOrStepsTheCloudItemAside) {
  AddRemote("same", "f-same", true);
  handler_->HandleOperation(Op(OperationAction::Modify, "same", true));
  EXPECT_TRUE(Logged("ChangeModifyToCreate"));
  EXPECT_TRUE(stdfs::is_directory(P("same")));
  EXPECT_EQ(history_->Rows().back().Action, "Create");

  AddRemote("other", "f-elsewhere", true);
  handler_->HandleOperation(Op(OperationAction::Modify, "other", true));
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "f-other");
  EXPECT_FALSE(stdfs::exists(P("other")));

  // A failed cloud rename is the handler's own error: recorded, not retried.
  vesk_->fail = clienterror::New(oe::ErrSkipOperation, "refused");
  AddRemote("third", "f-x", true);
  handler_->HandleOperation(Op(OperationAction::Modify, "third", true));
  EXPECT_EQ(history_->Rows().back().Error, "ErrRenameRemoteFileFailed");
  EXPECT_TRUE(retry_->Events().empty());
}

TEST_F(DownloadHandlerTest, DeleteOfTheOtherKindKeepsTheItem) {
  stdfs::create_directories(P("was-file"));
  AddLocal("was-file");
  handler_->HandleOperation(Op(OperationAction::Delete, "was-file", false));
  EXPECT_TRUE(stdfs::is_directory(P("was-file")));
  EXPECT_EQ(Local("was-file"), nullptr);
  EXPECT_TRUE(bin_->Recycled().empty());
  // A folder goes to the Trash whole (all it holds synced: an item without
  // a record would be new to the cloud and keep the folder).
  stdfs::create_directories(P("tree/inner"));
  WriteFile(P("tree/inner/f.txt"), "f");
  AddLocal("tree");
  AddLocal("tree/inner");
  AddLocal("tree/inner/f.txt");
  handler_->HandleOperation(Op(OperationAction::Delete, "tree", true));
  EXPECT_FALSE(stdfs::exists(P("tree")));
  EXPECT_EQ(bin_->Recycled(), std::vector<std::string>{P("tree")});
  EXPECT_EQ(ReadFile((dir_ / "trash" / "1-tree" / "inner" / "f.txt").string()), "f");
}

TEST_F(DownloadHandlerTest, FailuresThatMayPassAreRetriedLater) {
  AddRemote("busy.txt", "f-busy.txt");
  tasks_->failCreate = clienterror::Wrap(oe::ErrCreateTransTaskFailed, vesk::veskerror::ErrCloudBusy, "");
  handler_->HandleOperation(Op(OperationAction::Create, "busy.txt"));
  ASSERT_EQ(retry_->Events().size(), 1u);
  const auto& e = *retry_->Events()[0];
  EXPECT_EQ(e.Path, P("busy.txt"));
  EXPECT_EQ(e.EventSource, fsevent::EventSource::Cloud);
  EXPECT_EQ(e.NextRetryTime.Sub(runtime::Time::Now(*clock_)), std::chrono::seconds(24));
  EXPECT_TRUE(history_->Rows().empty());
}

TEST_F(DownloadHandlerTest, NoOpMarksTheEntrySynchronised) {
  WriteFile(P("same.txt"), "s");
  AddLocal("same.txt", EntryState::WaitToUpload);
  AddRemote("same.txt", "f-same", false, EntryState::Synced);
  handler_->HandleOperation(Op(OperationAction::NoOp, "same.txt"));
  auto le = Local("same.txt");
  EXPECT_EQ(le->State, EntryState::Synced);
  EXPECT_EQ(le->RemoteFileID, "f-same");
  EXPECT_EQ(le->RemoteRevisionID, "rev-f-same");
  EXPECT_TRUE(history_->Rows().empty());
}

// A local snapshot whose entry changes right after each read of `path`, as
// an event processor would between the handler's read and its write.
class RacingSnapshot final : public LocalSnapshot {
 public:
  RacingSnapshot(std::shared_ptr<LocalSnapshot> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& ctx, const std::string& path) override {
    auto got = inner_->GetFileByPath(ctx, path);
    if (got && path == path_) {
      auto changed = (*got)->Clone();
      changed->SeqID = {99, 99};
      (void)inner_->UpdateEntryByPath(ctx, path, changed, {});
    }
    return got;
  }
  clienterror::Error AddFileParentPath(const runtime::Context& c, const std::string& p, EntryPtr e) override {
    return inner_->AddFileParentPath(c, p, std::move(e));
  }
  clienterror::Error Clear(const runtime::Context& c) override { return inner_->Clear(c); }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& c, const std::string& p) override {
    return inner_->DeleteFileByPath(c, p);
  }
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& c, const std::string& p,
                                                                     const std::vector<repo::OpFunc>& o) override {
    return inner_->GetChildrenByParentPath(c, p, o);
  }
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& c, const std::string& id) override {
    return inner_->GetFileByID(c, id);
  }
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context& c, const std::string& id) override {
    return inner_->GetFilePathByID(c, id);
  }
  clienterror::Error MoveFileByPath(const runtime::Context& c, const std::string& p, const std::string& np) override {
    return inner_->MoveFileByPath(c, p, np);
  }
  clienterror::Error RenameFileByPath(const runtime::Context& c, const std::string& p, const std::string& n) override {
    return inner_->RenameFileByPath(c, p, n);
  }
  clienterror::Error Store(const runtime::Context& c) override { return inner_->Store(c); }
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& c, const std::string& p) override {
    return inner_->StoreEntryByPath(c, p);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context& c, const std::string& p, EntryPtr e,
                                       const std::vector<Condition>& conds) override {
    return inner_->UpdateEntryByPath(c, p, std::move(e), conds);
  }
  clienterror::Error WalkPath(const runtime::Context& c, const std::string& p, const Visitor& v) override {
    return inner_->WalkPath(c, p, v);
  }

 private:
  std::shared_ptr<LocalSnapshot> inner_;
  std::string path_;
};

TEST_F(DownloadHandlerTest, NoOpOnAnEntryChangedMeanwhileIsRefused) {
  WriteFile(P("race.txt"), "r");
  AddLocal("race.txt", EntryState::WaitToUpload);
  auto parts = Parts();
  parts.localSnapshot = std::make_shared<RacingSnapshot>(local_, P("race.txt"));
  DownloadOperationHandler racing(parts, bin_);
  racing.Base().SetHistoryRepo(history_);
  auto err = racing.DoNoOp(ctx_, Op(OperationAction::NoOp, "race.txt"));
  EXPECT_TRUE(err.Is(treecache::treecacheerr::ErrUpdateConflict));
  EXPECT_EQ(Local("race.txt")->State, EntryState::WaitToUpload);  // the newer entry stays
  EXPECT_TRUE(Logged("DoNoOp"));
  racing.HandleOperation(Op(OperationAction::NoOp, "race.txt"));
  EXPECT_TRUE(retry_->Events().empty());
  EXPECT_TRUE(history_->Rows().empty());
}

// Cloud names and paths that would reach outside the mapping's folder are
// refused before anything touches the disk.
TEST_F(DownloadHandlerTest, UnsafeCloudNamesAndPathsAreRefused) {
  stdfs::create_symlink(outside_, P("link"));
  WriteFile(P("keep.txt"), "keep");
  AddLocal("keep.txt");
  struct Case {
    std::string name;
    SyncOperationPtr op;
  };
  auto named = [&](std::string name, bool dir) {
    auto op = Op(OperationAction::Create, "x", dir);
    op->Name = name;
    op->LocalPath = root_ + "/" + name;
    return op;
  };
  auto pathed = [&](std::string path, OperationAction a = OperationAction::Create, bool dir = true) {
    auto op = Op(a, "x", dir);
    op->LocalPath = path;
    op->Name = "";
    return op;
  };
  auto moveFrom = Op(OperationAction::Move, "moved.txt", false, "keep.txt");
  moveFrom->MoveFromPath = outside_ + "/victim";
  const std::vector<Case> cases = {
      {"dot-dot name", named("..", true)},
      {"slash in name", named("a/b", true)},
      {"NUL in name", named(std::string("a\0b", 3), true)},
      {"300-byte name", named(std::string(300, 'n'), true)},
      {"dot-dot path", pathed(root_ + "/../outside/evil")},
      {"unclean path", pathed(root_ + "/a/../../outside/evil")},
      {"the folder itself", pathed(root_, OperationAction::Delete)},
      {"sibling with a shared prefix", pathed(root_ + "2/evil")},
      {"through a link", pathed(root_ + "/link/evil")},
      {"link in a deeper missing path", pathed(root_ + "/link/a/b/c")},
      {"delete through a link", pathed(root_ + "/link/victim", OperationAction::Delete, false)},
      {"move from outside", moveFrom},
  };
  WriteFile(outside_ + "/victim", "victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = history_->Rows().size();
    handler_->HandleOperation(c.op);
    ASSERT_EQ(history_->Rows().size(), before + 1);
    EXPECT_EQ(history_->Rows().back().Error, "ErrSkipOperation");
  }
  EXPECT_EQ(ReadFile(outside_ + "/victim"), "victim");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside_), stdfs::directory_iterator()), 1);
  EXPECT_FALSE(stdfs::exists(dir_ / "root2"));
  EXPECT_FALSE(stdfs::exists(dir_ / "evil"));
  EXPECT_EQ(ReadFile(P("keep.txt")), "keep");
  EXPECT_TRUE(bin_->Recycled().empty());
  EXPECT_TRUE(tasks_->Created().empty());
}

TEST_F(DownloadHandlerTest, LinksAndPipesAtATargetAreNotFollowed) {
  // A link at a folder's place is kept aside, never created through.
  stdfs::create_symlink(outside_, P("dir"));
  AddRemote("dir", "f-dir", true);
  handler_->HandleOperation(Op(OperationAction::Create, "dir", true));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(P("dir"))));
  const std::string host = *fs::RecordedHostname();
  EXPECT_TRUE(stdfs::is_symlink(P("dir(" + host + ")")));
  // A pipe likewise: nothing opens it.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  AddRemote("pipe", "f-pipe", true);
  handler_->HandleOperation(Op(OperationAction::Create, "pipe", true));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(P("pipe"))));
  EXPECT_TRUE(stdfs::is_fifo(P("pipe(" + host + ")")));
  EXPECT_TRUE(stdfs::is_empty(outside_));
}

TEST_F(DownloadHandlerTest, RenameToResolveMovesTheLocalFileOnly) {
  WriteFile(P("c.txt"), "c");
  AddLocal("c.txt");
  handler_->HandleOperation(Op(OperationAction::RenameToResolve, "sub/c (1).txt", false, "c.txt"));
  EXPECT_EQ(ReadFile(P("sub/c (1).txt")), "c");
  // The copy set aside is synced with nothing: no entry follows it, and
  // none is left at the old name for the watcher's report to find.
  EXPECT_EQ(Local("c.txt"), nullptr);
  EXPECT_EQ(Local("sub/c (1).txt"), nullptr);
  stdfs::create_directories(P("folder"));
  AddLocal("folder");
  handler_->HandleOperation(Op(OperationAction::RenameToResolve, "folder2", false, "folder"));
  EXPECT_TRUE(stdfs::is_directory(P("folder")));
  EXPECT_EQ(history_->Rows().back().Error, "ErrSkipOperation");
}

// A local file renamed onto the name a new cloud file takes still has its
// own cloud twin, under the old name until the rename goes up. Set aside,
// its entry follows it, so that the rename goes up as a rename of that
// twin, not as a new file whose twin's next edit makes a copy of the copy.
TEST_F(DownloadHandlerTest, RenameToResolveKeepsTheEntryOfAFileRenamedOntoTheName) {
  WriteFile(P("n.txt"), "renamed");
  AddLocal("n.txt");
  auto rec = std::make_shared<LocalSnapshotEntry>(*Local("n.txt"));
  rec->RemoteFileID = "f-old.txt";
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("n.txt"), rec));
  AddRemote("old.txt", "f-old.txt");
  auto op = Op(OperationAction::RenameToResolve, "n(host).txt", false, "n.txt");
  op->FileID = "f-new";
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("n(host).txt")), "renamed");
  EXPECT_EQ(Local("n.txt"), nullptr);
  ASSERT_NE(Local("n(host).txt"), nullptr);
  EXPECT_EQ(Local("n(host).txt")->RemoteFileID, "f-old.txt");
}

// A conflict reported for a file that already holds the cloud's bytes (a
// download finished just before a restart, seen again by the start's scan)
// is none: the file stays, or the cloud file would lose its local copy.
TEST_F(DownloadHandlerTest, RenameToResolveLeavesAFileHoldingTheCloudBytes) {
  struct Case {
    const char* name;
    std::string local;
    std::string cloudHash;     // of this text; "" for none recorded
    bool recordOfTheRevision;  // else the record is of an earlier one
    bool setAside;
  };
  const std::vector<Case> cases = {
      {"the cloud's bytes", "cloud edit", "cloud edit", true, false},
      {"other bytes of the same size", "cloud edix", "cloud edit", true, true},
      {"other size", "mine", "cloud edit", true, true},
      {"no cloud hash recorded", "cloud edit", "", true, true},
      // The engine's own upload recorded, a newer cloud edit in conflict.
      {"the bytes of an earlier revision", "cloud edit", "cloud edit", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "k" + std::to_string(++n) + ".txt", aside = "k" + std::to_string(n) + " (1).txt";
    WriteFile(P(rel), c.local);
    AddLocal(rel);
    AddRemote(rel, "f-" + rel);
    auto r = std::make_shared<RemoteSnapshotEntry>(*Remote(rel));
    if (!c.cloudHash.empty()) {
      const std::string ref = root_ + "/../ref-" + rel;
      WriteFile(ref, c.cloudHash);
      r->Hash = *fs::GetSha1(ref);
      r->Size = static_cast<std::int64_t>(c.cloudHash.size());
    }
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), r));
    auto op = Op(OperationAction::RenameToResolve, aside, false, rel);
    op->RevisionID = c.recordOfTheRevision ? r->RevisionID : "rev-newer";
    handler_->HandleOperation(op);
    EXPECT_EQ(stdfs::exists(P(aside)), c.setAside);
    EXPECT_EQ(stdfs::exists(P(rel)), !c.setAside);
    EXPECT_EQ(ReadFile(P(c.setAside ? aside : rel)), c.local);
  }
}

// The local side of a conflict goes up as the copy set aside. An upload of
// it to the cloud file still pending (resumed after a restart) is cancelled,
// or it would replace the cloud's edit with the local bytes.
TEST_F(DownloadHandlerTest, RenameToResolveCancelsTheFilesPendingUpload) {
  WriteFile(P("u.txt"), "local edit");
  AddLocal("u.txt");
  AddRemote("u.txt", "f-u.txt");
  auto op = Op(OperationAction::RenameToResolve, "u (1).txt", false, "u.txt");
  op->ParentID = "cloud-parent";
  // The task the upload side made for this file in this folder.
  UploadTaskRequest pending;
  pending.LocalPath = P("u.txt");
  pending.CloudDriveID = "drive";
  pending.CloudParentFileID = "cloud-parent";
  pending.CloudFileName = "u.txt";
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("u (1).txt")), "local edit");
  const auto cancelled = tasks_->Cancelled();
  EXPECT_NE(std::find(cancelled.begin(), cancelled.end(),
                      std::make_pair(components::TransferAction::Upload, pending.TaskID())),
            cancelled.end());
}

// What the user made or changed at a download's target after the operation
// was checked survives the final rename under its conflict name.
TEST_F(DownloadHandlerTest, FinalRenameKeepsWhatTheUserPutAtTheTarget) {
  const std::string host = *fs::RecordedHostname();
  // Absent: nothing to do.
  EXPECT_FALSE(handler_->PrepareDownloadTarget(ctx_, P("absent.txt")));
  // Still the synchronised copy: left for the download to replace.
  WriteFile(P("same.txt"), "old");
  AddLocal("same.txt");
  EXPECT_FALSE(handler_->PrepareDownloadTarget(ctx_, P("same.txt")));
  EXPECT_EQ(ReadFile(P("same.txt")), "old");
  struct Case {
    std::string name;
    std::function<void(const std::string& rel)> make;
    // The record at the name is the file's own: it goes with the rename,
    // and the file set aside is synced with nothing.
    bool ownRecord = false;
    // The cloud file arriving, when not the one the record names.
    std::string incoming = {};
    // The record goes with the file, still linked to its cloud file.
    bool follows = false;
  };
  const std::vector<Case> cases = {
      {"made by the user, no entry", [&](const std::string& rel) { WriteFile(P(rel), "mine"); }},
      {"changed after the sync",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel);
         auto e = Local(rel);
         e->LocalModify -= 1;
         ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
       },
       true},
      // Its record says it never reached the cloud: another device's file
      // of the same name must not take its place.
      {"new here, still to go up",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel);
         auto e = Local(rel);
         e->State = entity::EntryState::WaitToUpload;
         ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
       },
       true},
      // An edit whose upload waits, of the very cloud file arriving.
      {"an edit still to go up",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel, entity::EntryState::Uploading);
       },
       true},
      // Another cloud file renamed here onto the name, its rename still to
      // go up: the rename goes up under the name it is set aside to.
      {"another cloud file renamed onto the name",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel, entity::EntryState::Uploading);
         auto e = Local(rel);
         e->Hash = *fs::GetSha1(P(rel));
         ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
       },
       true, "f-arriving", true},
      // The same, edited as well: it goes up as a file of its own.
      {"another cloud file renamed onto the name and edited",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel, entity::EntryState::Uploading);
         auto e = Local(rel);
         e->Hash = "sha1-of-the-synced-bytes";
         ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
       },
       true, "f-arriving"},
      {"replaced by another file",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel);
         // A new inode: the old file still exists while the new one is made.
         WriteFile(P(rel) + ".new", "mine");
         stdfs::rename(P(rel) + ".new", P(rel));
       }},
      {"a link",
       [&](const std::string& rel) {
         WriteFile(outside_ + "/t", "mine");
         stdfs::create_symlink(outside_ + "/t", P(rel));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "t" + std::to_string(++n) + ".txt";
    c.make(rel);
    const auto before = Local(rel);
    const std::string incoming = !c.incoming.empty() ? c.incoming : before ? before->RemoteFileID : "";
    ASSERT_FALSE(handler_->PrepareDownloadTarget(ctx_, P(rel), "", incoming));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(P(rel))));
    const std::string aside = "t" + std::to_string(n) + "(" + host + ").txt";
    EXPECT_EQ(ReadFile(P(aside)), "mine");
    // A record of another file (one replaced since) is the download's to
    // take; nothing here names the file set aside, unless it follows.
    EXPECT_EQ(Local(rel) == nullptr, c.ownRecord || before == nullptr);
    if (!c.follows) {
      EXPECT_EQ(Local(aside), nullptr);
      continue;
    }
    const auto moved = Local(aside);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->ID, before->ID);
    EXPECT_EQ(moved->RemoteFileID, before->RemoteFileID);
    EXPECT_EQ(moved->State, entity::EntryState::Uploading);
  }
  EXPECT_EQ(ReadFile(outside_ + "/t"), "mine");
  EXPECT_TRUE(handler_->PrepareDownloadTarget(ctx_, root_ + "/../x").Is(oe::ErrSkipOperation));
}

// A target that already holds what arrives (an earlier run of the same
// download renamed it into place and was killed before its record was
// written) is replaced without a conflict copy; other content is kept.
TEST_F(DownloadHandlerTest, FinalRenameOverTheSameContentKeepsNoCopy) {
  const std::string host = *fs::RecordedHostname();
  struct Case {
    const char* name;
    std::string target, incoming;
    bool kept;
  };
  const Case cases[] = {
      {"same content", "cloud bytes", "cloud bytes", false},
      {"same size, other content", "mine bytes!", "cloud bytes", true},
      {"other size", "mine", "cloud bytes", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "s" + std::to_string(++n) + ".txt";
    WriteFile(P(rel), c.target);  // no entry: not the synchronised copy
    WriteFile(outside_ + "/in" + std::to_string(n), c.incoming);
    ASSERT_FALSE(handler_->PrepareDownloadTarget(ctx_, P(rel), outside_ + "/in" + std::to_string(n)));
    const std::string aside = P("s" + std::to_string(n) + "(" + host + ").txt");
    EXPECT_EQ(stdfs::exists(aside), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(aside), c.target);
    }
  }
}

// A synced file whose record names another cloud file than the one
// arriving: an upload that reached a file removed meanwhile (a folder the
// cloud deleted, made again by another device with a file of this name)
// left this version only in the removed file, so it is kept aside. The
// cloud replacing the synced file later, a twin still listed, the same
// cloud file or the same bytes keep no copy.
TEST_F(DownloadHandlerTest, FinalRenameKeepsAVersionSyncedOnlyWithAGoneFile) {
  const std::string host = *fs::RecordedHostname();
  constexpr std::int64_t kEarlier = 1'000'000'000, kLater = 2'000'000'000;
  struct Case {
    const char* name;
    std::int64_t versionReachedCloudAt;  // the record's cloud time
    std::int64_t arrivingWrittenAt;      // the arriving file's cloud time
    bool twinListed = false;
    bool sameCloudFile = false;
    bool sameBytes = false;
    bool kept = false;
  };
  const Case cases[] = {
      {"reached a gone file after the arriving one was written", kLater, kEarlier, false, false, false, true},
      {"the cloud replaced the synced file later", kEarlier, kLater},
      {"the twin is still listed elsewhere", kLater, kEarlier, true},
      {"the arriving file is the twin", kLater, kEarlier, false, true},
      {"the same bytes arrive", kLater, kEarlier, false, false, true},
      {"synced by a download, no cloud time", std::numeric_limits<std::int64_t>::min(), kEarlier},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "g" + std::to_string(++n) + ".txt";
    WriteFile(P(rel), "kept version");
    AddLocal(rel);
    auto rec = Local(rel);
    const std::string twin = rec->RemoteFileID;
    rec->RemoteModifyAt = c.versionReachedCloudAt;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), rec));
    const std::string arriving = c.sameCloudFile ? twin : "new-" + rel;
    AddRemote(rel, arriving);
    auto cloud = Remote(rel);
    cloud->RemoteModify = c.arrivingWrittenAt;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), cloud));
    if (c.twinListed) AddRemote("moved-" + rel, twin);
    const std::string incoming = outside_ + "/in-" + rel;
    WriteFile(incoming, c.sameBytes ? "kept version" : "other bytes!");
    TransferReport t;
    t.TaskID = "d-" + rel;
    t.Action = 2;
    t.LocalPath = P(rel);
    t.TempPath = incoming;
    t.CloudFileID = arriving;
    ASSERT_FALSE(handler_->Callback()->OnBeforeRename(t));
    const std::string aside = P("g" + std::to_string(n) + "(" + host + ").txt");
    EXPECT_EQ(stdfs::exists(aside), c.kept);
    EXPECT_EQ(stdfs::exists(P(rel)), !c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(aside), "kept version");
    }
  }
}

// A record still to go up only for its new name (a local rename the cloud
// has not got yet) keeps the bytes it was synced with: an edit of its own
// cloud file replaces them without a copy. A recorded edit (its hash not
// known yet), bytes other than the synced ones or another cloud file
// arriving keep the file aside.
TEST_F(DownloadHandlerTest, FinalRenameReplacesASyncedFileWaitingOnlyForItsRename) {
  const std::string host = *fs::RecordedHostname();
  struct Case {
    const char* name;
    const char* onDisk;
    const char* synced;  // the bytes whose hash the record holds; "" for none
    bool ownCloudFile;
    bool kept;
  };
  const Case cases[] = {
      {"only its rename to go up", "synced bytes", "synced bytes", true, false},
      {"an edit recorded, its hash not known", "edited bytes", "", true, true},
      {"edited to other bytes of the same size", "edited bytes", "synced bytes", true, true},
      {"another cloud file arrives", "synced bytes", "synced bytes", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "r" + std::to_string(++n) + ".txt";
    WriteFile(P(rel), c.onDisk);
    // As a rename's report leaves it: to go up, with what it was synced with.
    AddLocal(rel, EntryState::Uploading);
    auto rec = Local(rel);
    rec->RemoteRevisionID = "rev-1";
    if (*c.synced) {
      const std::string ref = outside_ + "/synced-" + rel;
      WriteFile(ref, c.synced);
      rec->Hash = *fs::GetSha1(ref);
    }
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), rec));
    const std::string arriving = c.ownCloudFile ? rec->RemoteFileID : "other-" + rel;
    const std::string incoming = outside_ + "/in-" + rel;
    WriteFile(incoming, "the cloud's edit");
    TransferReport t;
    t.TaskID = "d-" + rel;
    t.Action = 2;
    t.LocalPath = P(rel);
    t.TempPath = incoming;
    t.CloudFileID = arriving;
    ASSERT_FALSE(handler_->Callback()->OnBeforeRename(t));
    const std::string aside = P("r" + std::to_string(n) + "(" + host + ").txt");
    EXPECT_EQ(stdfs::exists(aside), c.kept);
    EXPECT_EQ(stdfs::exists(P(rel)), !c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(aside), c.onDisk);
    }
  }
}

// The same through the records as the engine leaves them: a file that came
// down (its task names no hash; the cloud record of that revision does),
// then renamed here, its rename still to go up. Its cloud file's next edit
// replaces it without a copy.
TEST_F(DownloadHandlerTest, DownloadedFileRenamedHereTakesItsCloudEditWithoutACopy) {
  const std::string host = *fs::RecordedHostname();
  const std::string ref = outside_ + "/synced";
  WriteFile(ref, "synced bytes");
  WriteFile(P("a.txt"), "synced bytes");
  AddRemote("a.txt", "f-a.txt", false, EntryState::Downloading);
  auto cloud = Remote("a.txt");
  cloud->Hash = *fs::GetSha1(ref);
  cloud->Size = 12;
  ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("a.txt"), cloud));
  const auto info = fs::Lstat(P("a.txt"));
  ASSERT_TRUE(info);
  TransferReport done;
  done.TaskID = "d-1";
  done.Action = 2;
  done.State = kTaskCompleted;
  done.LocalPath = P("a.txt");
  done.CloudFileID = "f-a.txt";
  done.CloudRevisionID = "rev-f-a.txt";
  done.Ino = info->Inode;
  done.Size = 12;
  done.LocalModifyAt = info->ModTime;
  done.SeqID = {2, 2};
  handler_->Callback()->OnTaskComplete(done);
  auto rec = Local("a.txt");
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->State, EntryState::Synced);
  // The rename's report: the record goes with the file and waits to go up.
  stdfs::rename(P("a.txt"), P("b.txt"));
  ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("a.txt"), "b.txt"));
  rec = Local("b.txt");
  ASSERT_NE(rec, nullptr);
  rec->State = EntryState::Uploading;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("b.txt"), rec));
  const std::string incoming = outside_ + "/edit";
  WriteFile(incoming, "the cloud's edit");
  TransferReport edit;
  edit.TaskID = "d-2";
  edit.Action = 2;
  edit.LocalPath = P("b.txt");
  edit.TempPath = incoming;
  edit.CloudFileID = "f-a.txt";
  ASSERT_FALSE(handler_->Callback()->OnBeforeRename(edit));
  EXPECT_FALSE(stdfs::exists(P("b(" + host + ").txt"))) << "the synced bytes are no local version";
  EXPECT_EQ(ReadFile(P("b.txt")), "synced bytes");
}

// A cloud edit planned for a file that then moved on here (its move went
// up and took the cloud's name) must not land at the old name beside it:
// the edit waits and comes round again to the file's new place.
TEST_F(DownloadHandlerTest, EditOfAFileThatMovedOnHereDoesNotLandAtItsOldName) {
  struct Case {
    const char* name;
    std::string linkedTo;  // the cloud file the moved file's record names
    bool waits;
  };
  const Case cases[] = {
      {"the edit's own file moved on", "f-a.txt", true},
      {"another cloud file's moved on", "f-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(P("b.txt"));
    (void)local_->DeleteFileByPath(ctx_, P("b.txt"));
    (void)remote_->DeleteFileByPath(ctx_, P("b.txt"));
    WriteFile(P("a.txt"), "old bytes");
    AddLocal("a.txt");
    LinkLocal("a.txt", c.linkedTo);
    AddRemote("a.txt", "f-a.txt", false, EntryState::Synced, "f-root");
    stdfs::rename(P("a.txt"), P("b.txt"));
    ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("a.txt"), "b.txt"));
    ASSERT_FALSE(remote_->RenameFileByPath(ctx_, P("a.txt"), "b.txt"));
    const std::string incoming = outside_ + "/edit";
    WriteFile(incoming, "the cloud's edit");
    const auto retries = retry_->Events().size();
    TransferReport edit;
    edit.TaskID = "d-1";
    edit.Action = 2;
    edit.LocalPath = P("a.txt");
    edit.TempPath = incoming;
    edit.CloudFileID = "f-a.txt";
    edit.CloudRevisionID = "rev-2";
    edit.SeqID = {3, 1};
    edit.CustomInfo = "op-1";
    const auto err = handler_->Callback()->OnBeforeRename(edit);
    EXPECT_EQ(ReadFile(P("b.txt")), "old bytes");
    if (!c.waits) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(retry_->Events().size(), retries);
      continue;
    }
    EXPECT_TRUE(err.Is(datatransfer::model::ErrLocalTargetRefused)) << "the task ends: " << err.Text();
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    const auto evt = retry_->Events().back();
    EXPECT_EQ(evt->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(evt->Action, fsevent::EventAction::Modify);
    EXPECT_EQ(evt->FileID, "f-a.txt");
    EXPECT_EQ(evt->RevisionID, "rev-2");
    EXPECT_EQ(evt->Name, "b.txt") << "the cloud record's name, where the retry finds the file";
  }
  // Nothing moved: a file new here lands.
  TransferReport fresh;
  fresh.TaskID = "d-2";
  fresh.Action = 2;
  fresh.LocalPath = P("new.txt");
  fresh.CloudFileID = "f-new";
  EXPECT_FALSE(handler_->Callback()->OnBeforeRename(fresh));
}

// The task manager asks the handler's callback before a download replaces
// its target: a file the user made there meanwhile is kept aside.
TEST_F(DownloadHandlerTest, CallbackKeepsTheTargetBeforeTheFinalRename) {
  const std::string host = *fs::RecordedHostname();
  WriteFile(P("late.txt"), "mine");
  TransferReport t;
  t.TaskID = "d-1";
  t.Action = 2;
  t.LocalPath = P("late.txt");
  ASSERT_FALSE(handler_->Callback()->OnBeforeRename(t));
  EXPECT_FALSE(stdfs::exists(P("late.txt")));
  EXPECT_EQ(ReadFile(P("late(" + host + ").txt")), "mine");
  t.LocalPath = root_ + "/../x";
  EXPECT_TRUE(handler_->Callback()->OnBeforeRename(t).Is(oe::ErrSkipOperation)) << "no rename outside the folder";
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
