#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncoperationhandler/name_clash.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_test_fixture.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace veskerror = vesk::veskerror;

namespace oe = operationerrors;
namespace stdfs = std::filesystem;

// The record at y of a file renamed here onto it, on the number its bytes
// stand on and linked to that file's cloud copy, still to go up: as the
// local side's report left it.
std::shared_ptr<entity::LocalSnapshotEntry> RecordAtY(const std::string& inode, std::int64_t size,
                                                      const std::string& cloudID) {
  auto e = std::make_shared<entity::LocalSnapshotEntry>();
  e->ID = inode;
  e->Name = "y";
  e->Size = size;
  e->Type = entity::EntryType::File;
  e->State = entity::EntryState::Uploading;
  e->RemoteFileID = cloudID;
  e->SeqID = {1, 1};
  return e;
}
using syncoperation::OperationAction;
using Calls = std::vector<std::string>;
using handlertest::UploadHandlerTest;

TEST_F(UploadHandlerTest, RenameUpdatesBothSnapshots) {
  WriteFile("b.txt", "x");
  AddRemote("a.txt", "F1");
  AddLocal("b.txt", 1, entity::EntryState::WaitToUpload);
  Link("b.txt", "F1");
  Run(Op(OperationAction::Rename, "b.txt", false, "a.txt"));
  EXPECT_EQ(Remote("a.txt"), nullptr);
  ASSERT_NE(Remote("b.txt"), nullptr);
  EXPECT_EQ(Remote("b.txt")->ID, "F1");
  EXPECT_EQ(Remote("b.txt")->Source, entity::EntrySource::FromOperation);
  EXPECT_EQ(Local("b.txt")->State, entity::EntryState::Synced);
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename F1 b.txt"}));
}

// The rename's answer carries the cloud file's latest time, folder and
// revision. Another folder than the record's means the cloud moved the file
// before the rename reached it: the record keeps its old time, so the
// move's own report still counts as new instead of being taken for the
// engine's echo. Another revision (an edit made before the rename) still
// dates the record's new place, or reports of the file from before the
// rename would take it back to the old name; the record keeps its
// revision, so the edit still reads as unseen and comes down.
TEST_F(UploadHandlerTest, RenameKeepsTheTimeWhenTheAnswerShowsAnUnseenChange) {
  struct Case {
    const char* name;
    bool sameFolder;
    const char* revision;  // the record's; the answer gives "rev-<id>"
    bool timeTaken;
  };
  const std::vector<Case> cases = {
      {"nothing unseen", true, "", true},
      {"moved meanwhile", false, "", false},
      {"edited meanwhile", true, "rev-before-the-edit", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "F" + std::to_string(++n), from = "a" + std::to_string(n) + ".txt",
                      to = "b" + std::to_string(n) + ".txt";
    WriteFile(to, "x");
    AddRemote(from, id);
    auto e = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(from));
    e->RemoteModify = 5;
    if (*c.revision != 0) e->RevisionID = c.revision;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(from), e));
    AddLocal(to, 1, entity::EntryState::WaitToUpload);
    Link(to, id);
    vesk_->renameParents[id] = c.sameFolder ? Remote(from)->ParentID : "moved-away";
    const std::string revision = Remote(from)->RevisionID;
    Run(Op(OperationAction::Rename, to, false, from));
    ASSERT_NE(Remote(to), nullptr);
    EXPECT_EQ(Remote(to)->RemoteModify != 5, c.timeTaken);
    EXPECT_EQ(Remote(to)->RevisionID, revision) << "the answer's revision is not taken for the record's";
  }
}

// x renamed onto y while the cloud edited y: the renamed file stepped aside
// under its conflict name, its record still linking x's cloud file, and
// the rename never went up. Its report there reads as an edit of a file
// with no cloud record: with x's bytes and nothing left at x here, it is
// the rename of x's cloud file (sent as a new file, it left x in the cloud
// alone). Other bytes, something still at x, a twin in another folder, or
// a name that is no conflict copy (the cloud renamed the file, its rename
// still to come down) keep it a new file.
TEST_F(UploadHandlerTest, EditOfAFileSetAsideIsTheRenameOfItsTwin) {
  struct Case {
    const char* name;
    std::string bytes;
    bool copyAtTwin;
    std::string twinAt;
    bool renamed;
    bool conflictCopy = true;
  };
  const std::vector<Case> cases = {
      {"the twin's bytes, nothing at its place", "x bytes", false, "x", true},
      {"other bytes", "edited", false, "x", false},
      {"the twin's copy still here", "x bytes", true, "x", false},
      {"the twin in another folder", "x bytes", false, "d/x", false},
      {"no conflict copy", "x bytes", false, "x", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "F" + std::to_string(++n), dir = "c" + std::to_string(n);
    stdfs::create_directories(P(dir + "/d"));
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddRemote(dir, "D" + std::to_string(n), true);
    AddLocal(dir + "/d", 0, entity::EntryState::Synced, {1, 1}, true);
    AddRemote(dir + "/d", "DD" + std::to_string(n), true);
    const std::string aside = dir + "/" + (c.conflictCopy ? fs::AutoRenameLocalFile("y") : "y"),
                      twin = dir + "/" + c.twinAt;
    AddRemote(twin, id);
    {
      auto cloud = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(twin));
      const std::string ref = P("") + "/../" + id + ".ref";
      std::ofstream(ref, std::ios::binary) << "x bytes";
      cloud->Size = 7;
      cloud->Hash = fs::GetSha1(ref).value_or("");
      ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(twin), cloud));
    }
    if (c.copyAtTwin) {
      WriteFile(twin, "x bytes");
      AddLocal(twin, 7);
      Link(twin, id);
    }
    WriteFile(aside, c.bytes);
    AddLocal(aside, static_cast<std::int64_t>(c.bytes.size()), entity::EntryState::Uploading);
    Link(aside, id);
    vesk_->renameParents[id] = Remote(twin)->ParentID;
    const auto before = vesk_->Calls().size();
    Run(Op(OperationAction::Modify, aside));
    const auto calls = vesk_->Calls();
    const bool renamed = std::find(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                                   "Rename " + id + " " + runtime::BaseName(aside)) != calls.end();
    EXPECT_EQ(renamed, c.renamed);
    if (c.renamed) {
      ASSERT_NE(Remote(aside), nullptr);
      EXPECT_EQ(Remote(aside)->ID, id);
      EXPECT_EQ(Remote(twin), nullptr);
      EXPECT_EQ(Local(aside)->State, entity::EntryState::Synced);
    } else {
      ASSERT_NE(Remote(twin), nullptr) << "the twin stays where it is";
      EXPECT_EQ(Remote(twin)->ID, id);
    }
  }
}

// x renamed over y here while the cloud renamed y to z: the report of y
// read as y's file replaced by x's, so the pass holds x's delete and an
// edit at y whose record links x's cloud file. With the cloud's y gone from
// the name, the delete is the rename of x's cloud file onto y (trashed, x's
// id was lost and y went up as a new file). Where the cloud still holds y
// there, x is still on disk, or y is in another folder (one that may be
// going meanwhile), the delete stays a delete. So too where x was edited
// before its rename: the edit at y goes up as a new file, and sent as the
// rename as well, x's cloud file met that upload at y and the records of
// the two crossed.
TEST_F(UploadHandlerTest, DeleteOfAFileRenamedOverANameTheCloudFreedIsItsRename) {
  struct Case {
    const char* name;
    bool cloudHoldsY;
    bool xOnDisk;
    bool yElsewhere;
    bool edited;
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"the cloud's y renamed away", false, false, false, false, true},
      {"the cloud's y still there", true, false, false, false, false},
      {"x still on disk", false, true, false, false, false},
      {"y in another folder", false, false, true, false, false},
      {"x edited before its rename", false, false, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "F" + std::to_string(++n), dir = "r" + std::to_string(n);
    stdfs::create_directories(P(dir));
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddRemote(dir, "D" + std::to_string(n), true);
    const std::string into = c.yElsewhere ? dir + "/o" : dir;
    if (c.yElsewhere) {
      stdfs::create_directories(P(into));
      AddLocal(into, 0, entity::EntryState::Synced, {1, 1}, true);
      AddRemote(into, "O" + std::to_string(n), true);
    }
    const std::string x = dir + "/x", y = into + "/y";
    AddRemote(x, id);
    SetCloudBytes(x, "x bytes");
    if (c.cloudHoldsY) AddRemote(y, "Y" + std::to_string(n));
    if (c.xOnDisk) WriteFile(x, "x's other bytes");
    WriteFile(y, c.edited ? "x edited" : "x bytes");
    // The record at y, on the number of x's file there, linked to x's
    // cloud file, as the local side's report left it.
    const std::string inode = std::to_string(*fs::GetInode(P(y)));
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, P(into), RecordAtY(inode, 7, id)));
    vesk_->renameParents[id] = Remote(x)->ParentID;
    const auto before = vesk_->Calls().size();
    auto op = Op(OperationAction::Delete, x);
    op->FileID = inode;
    op->SyncFromFileID = id;
    op->RevisionID = "rev-" + id;
    Run(op);
    const Calls all = vesk_->Calls();
    const Calls calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const bool trashed = std::any_of(calls.begin(), calls.end(),
                                     [&](const std::string& call) { return call.starts_with("Trash " + id); });
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "Rename " + id + " y") != calls.end(), c.renamed);
    EXPECT_EQ(trashed, !c.renamed) << ::testing::PrintToString(calls);
    if (c.renamed) {
      ASSERT_NE(Remote(y), nullptr);
      EXPECT_EQ(Remote(y)->ID, id);
      EXPECT_EQ(Remote(x), nullptr);
      ASSERT_NE(Local(y), nullptr);
      EXPECT_EQ(Local(y)->RemoteFileID, id);
    }
  }
}

// x renamed here over y while the cloud renamed y to z, the cloud's report
// not in yet: the record still holds y's cloud file at y, the cloud has it at
// z. The delete of x waits rather than trashing x's cloud file (y would go
// up as a new file); with the report in, it goes up as x's rename onto y.
TEST_F(UploadHandlerTest, DeleteOfAFileRenamedOverAFileTheCloudMovedOnWaitsForThatMove) {
  const std::string id = "W1", other = "WY1", dir = "w1";
  stdfs::create_directories(P(dir));
  AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
  AddRemote(dir, "WD1", true);
  const std::string x = dir + "/x", y = dir + "/y";
  AddRemote(x, id);
  SetCloudBytes(x, "x bytes");
  AddRemote(y, other);
  WriteFile(y, "x bytes");
  const std::string inode = std::to_string(*fs::GetInode(P(y)));
  ASSERT_FALSE(local_->AddFileParentPath(ctx_, P(dir), RecordAtY(inode, 7, id)));
  vesk_->renameParents[id] = Remote(x)->ParentID;
  vesk_->heads[other] = CloudFile{"drive", Remote(y)->ParentID, other, "z", "rev-" + other, "file", "", "", 1};
  auto del = [&] {
    auto op = Op(OperationAction::Delete, x);
    op->FileID = inode;
    op->SyncFromFileID = id;
    op->RevisionID = "rev-" + id;
    return op;
  };
  const auto trashed = [&](const Calls& calls) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with("Trash "); });
  };
  Run(del());
  Calls calls = vesk_->Calls();
  EXPECT_FALSE(trashed(calls)) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Rename " + id + " y"), calls.end());
  ASSERT_NE(Remote(x), nullptr);
  EXPECT_EQ(Remote(x)->ID, id);
  EXPECT_TRUE(Logged("DeleteWaitsForTheCloudMoveAtItsName"));

  // The cloud's rename of y comes down.
  ASSERT_FALSE(remote_->RenameFileByPath(ctx_, P(y), "z"));
  Run(del());
  calls = vesk_->Calls();
  EXPECT_FALSE(trashed(calls)) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Rename " + id + " y"), calls.end())
      << ::testing::PrintToString(calls);
  ASSERT_NE(Remote(y), nullptr);
  EXPECT_EQ(Remote(y)->ID, id);
  ASSERT_NE(Remote(dir + "/z"), nullptr);
  EXPECT_EQ(Remote(dir + "/z")->ID, other);
  EXPECT_EQ(Remote(x), nullptr);
}

// The same rename with its two halves handled in either order: the edit at
// y first finds no cloud item there, and went up as a new file while the
// delete then trashed x's. Either way x's cloud file is renamed onto y and
// nothing is trashed. A cloud record under way (the cloud's own rename of
// that file, still to come down) or bytes edited since leave the edit at y
// a new file.
TEST_F(UploadHandlerTest, RenameOverANameTheCloudFreedKeepsItsIdInEitherOrder) {
  struct Case {
    const char* name;
    bool editFirst;
    entity::EntryState cloudState;
    const char* bytes;
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"delete first", false, entity::EntryState::Synced, "x bytes", true},
      {"edit first", true, entity::EntryState::Synced, "x bytes", true},
      {"edit first, the cloud's record under way", true, entity::EntryState::Downloading, "x bytes", false},
      {"edit first, edited since", true, entity::EntryState::Synced, "x bytes, edited", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "G" + std::to_string(++n), dir = "v" + std::to_string(n);
    stdfs::create_directories(P(dir));
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddRemote(dir, "E" + std::to_string(n), true);
    const std::string x = dir + "/x", y = dir + "/y";
    AddRemote(x, id, false, c.cloudState);
    {
      auto cloud = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(x));
      const std::string ref = P("") + "/../" + id + ".ref";
      std::ofstream(ref, std::ios::binary) << "x bytes";
      cloud->Size = 7;
      cloud->Hash = fs::GetSha1(ref).value_or("");
      ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(x), cloud));
    }
    WriteFile(y, c.bytes);
    const std::string inode = std::to_string(*fs::GetInode(P(y)));
    ASSERT_FALSE(local_->AddFileParentPath(
        ctx_, P(dir), RecordAtY(inode, static_cast<std::int64_t>(std::string(c.bytes).size()), id)));
    vesk_->renameParents[id] = Remote(x)->ParentID;
    const auto before = vesk_->Calls().size();
    auto del = Op(OperationAction::Delete, x);
    del->FileID = inode;
    del->SyncFromFileID = id;
    del->RevisionID = "rev-" + id;
    auto edit = Op(OperationAction::Modify, y);
    edit->FileID = inode;
    edit->Size = static_cast<std::int64_t>(std::string(c.bytes).size());
    const auto uploads = tasks_->Uploads().size();
    if (!c.renamed) {
      Run(edit);
    } else if (c.editFirst) {
      Run(edit);
      Run(del);
    } else {
      Run(del);
      Run(edit);
    }
    const Calls all = vesk_->Calls();
    const Calls calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "Rename " + id + " y") != calls.end(), c.renamed)
        << ::testing::PrintToString(calls);
    if (c.renamed) {
      EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with("Trash " + id);
      })) << ::testing::PrintToString(calls);
      ASSERT_NE(Remote(y), nullptr);
      EXPECT_EQ(Remote(y)->ID, id);
      EXPECT_EQ(Remote(x), nullptr);
      ASSERT_NE(Local(y), nullptr);
      EXPECT_EQ(Local(y)->RemoteFileID, id);
      EXPECT_EQ(tasks_->Uploads().size(), uploads) << "the same bytes stay in the cloud";
    } else {
      EXPECT_EQ(tasks_->Uploads().size(), uploads + 1) << "y goes up as a file of its own";
      ASSERT_NE(Remote(x), nullptr);
      EXPECT_EQ(Remote(x)->ID, id);
    }
  }
}

// A rename onto a name another cloud item took meanwhile (another device's
// new file): the renamed file keeps its cloud id and steps aside under its
// conflict name on both sides, leaving the name to the other item. Left
// failed, the cloud kept the file at its old name while the local file went
// up again as a copy.
TEST_F(UploadHandlerTest, RenameOntoANameTakenInTheCloudStepsAsideOnBothSides) {
  WriteFile("b.txt", "mine");
  AddRemote("a.txt", "F1");
  AddLocal("b.txt", 4, entity::EntryState::Synced);
  Link("b.txt", "F1");
  vesk_->takenNames = {"b.txt"};
  const std::string aside = fs::AutoRenameLocalFile("b.txt");
  Run(Op(OperationAction::Rename, "b.txt", false, "a.txt"));
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename F1 b.txt", "Rename F1 " + aside}));
  EXPECT_FALSE(stdfs::exists(P("b.txt")));
  EXPECT_TRUE(stdfs::exists(P(aside)));
  EXPECT_EQ(Remote("a.txt"), nullptr);
  EXPECT_EQ(Remote("b.txt"), nullptr);
  ASSERT_NE(Remote(aside), nullptr);
  EXPECT_EQ(Remote(aside)->ID, "F1");
  EXPECT_EQ(Local("b.txt"), nullptr);
  ASSERT_NE(Local(aside), nullptr);
  EXPECT_EQ(Local(aside)->ID, "ino-b.txt");
  EXPECT_EQ(Local(aside)->State, entity::EntryState::Synced);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Error, "");

  // The conflict name taken in the cloud too (a clone set its own copy
  // aside there): the name counts on on both sides.
  WriteFile("f.txt", "mine");
  AddRemote("e.txt", "F3");
  AddLocal("f.txt", 4, entity::EntryState::Synced);
  Link("f.txt", "F3");
  const std::string first = fs::AutoRenameLocalFile("f.txt");
  const std::string next = fs::NextLocalConflictName(first);
  vesk_->takenNames = {"f.txt", first};
  Run(Op(OperationAction::Rename, "f.txt", false, "e.txt"));
  EXPECT_FALSE(stdfs::exists(P("f.txt")));
  EXPECT_FALSE(stdfs::exists(P(first)));
  EXPECT_TRUE(stdfs::exists(P(next)));
  ASSERT_NE(Remote(next), nullptr);
  EXPECT_EQ(Remote(next)->ID, "F3");
  ASSERT_NE(Local(next), nullptr);
  EXPECT_EQ(Local(next)->ID, "ino-f.txt");

  // Every name it tries taken: the rename fails as before, nothing moved.
  WriteFile("d.txt", "mine");
  AddRemote("c.txt", "F2");
  AddLocal("d.txt", 4, entity::EntryState::Synced);
  Link("d.txt", "F2");
  vesk_->takenNames = {"d.txt"};
  for (std::string n = fs::AutoRenameLocalFile("d.txt"); vesk_->takenNames.size() < 20;
       n = fs::NextLocalConflictName(n))
    vesk_->takenNames.insert(n);
  auto r = handler_->DoRenameOp(ctx_, Op(OperationAction::Rename, "d.txt", false, "c.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrRenameRemoteFileFailed));
  EXPECT_TRUE(stdfs::exists(P("d.txt")));
  ASSERT_NE(Remote("c.txt"), nullptr);
  EXPECT_EQ(Remote("c.txt")->ID, "F2");
}

// A file renamed here onto a name a download took meanwhile: the download
// set the file aside under its conflict name, its record with it. The
// rename goes up under that name and keeps the file's cloud id; the landed
// file keeps the name. Sent under the old name, the cloud refused it (the
// landed file holds it) and the file could not step aside from a name it
// no longer stood at: the rename was lost.
TEST_F(UploadHandlerTest, RenameOfAFileADownloadSetAsideGoesUpUnderItsNewName) {
  const std::string aside = fs::AutoRenameLocalFile("b.txt");
  WriteFile(aside, "mine");
  AddRemote("a.txt", "F1");
  AddLocal(aside, 4, entity::EntryState::Uploading);
  Link(aside, "F1");
  WriteFile("b.txt", "theirs");
  AddRemote("b.txt", "F9");
  AddLocal("b.txt", 6, entity::EntryState::Synced);
  Link("b.txt", "F9");
  vesk_->takenNames = {"b.txt"};
  auto op = Op(OperationAction::Rename, "b.txt", false, "a.txt");
  op->FileID = "ino-" + aside;
  Run(op);
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename F1 " + aside}));
  EXPECT_EQ(Remote("a.txt"), nullptr);
  ASSERT_NE(Remote(aside), nullptr);
  EXPECT_EQ(Remote(aside)->ID, "F1");
  ASSERT_NE(Remote("b.txt"), nullptr);
  EXPECT_EQ(Remote("b.txt")->ID, "F9");
  ASSERT_NE(Local(aside), nullptr);
  EXPECT_EQ(Local(aside)->RemoteFileID, "F1");
  EXPECT_EQ(Local(aside)->State, entity::EntryState::Synced);
  ASSERT_NE(Local("b.txt"), nullptr);
  EXPECT_EQ(Local("b.txt")->RemoteFileID, "F9");
  EXPECT_TRUE(stdfs::exists(P(aside)));
  EXPECT_TRUE(stdfs::exists(P("b.txt")));
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Error, "");

  // Renamed again here since, under a name of the user's: the op goes up
  // as it was sent, and the later rename is a step of its own.
  WriteFile("f.txt", "mine");
  AddRemote("d.txt", "F2");
  AddLocal("f.txt", 4, entity::EntryState::Uploading);
  Link("f.txt", "F2");
  auto later = Op(OperationAction::Rename, "e.txt", false, "d.txt");
  later->FileID = "ino-f.txt";
  const auto calls = vesk_->Calls().size();
  Run(later);
  ASSERT_GT(vesk_->Calls().size(), calls);
  EXPECT_EQ(vesk_->Calls()[calls], "Rename F2 e.txt");
}

// A folder renamed onto the name of a folder deleted here in the same pass
// (rm -r c; mv e c): the cloud's old c and what it holds go to the
// recycle bin, deepest first, and e's cloud folder takes the name with its
// id. Without the mark the cloud's c stays, and the rename steps aside.
TEST_F(UploadHandlerTest, FolderRenamedOntoADeletedNameTrashesWhatTheCloudHoldsThere) {
  for (const bool replaces : {true, false}) {
    SCOPED_TRACE(replaces ? "replaces the deleted folder" : "no mark");
    stdfs::remove_all(P("c"));
    stdfs::remove_all(P(fs::AutoRenameLocalFile("c")));
    for (const std::string& rel : std::vector<std::string>{"c", "e", fs::AutoRenameLocalFile("c")}) {
      (void)remote_->DeleteFileByPath(ctx_, P(rel));
      (void)local_->DeleteFileByPath(ctx_, P(rel));
    }
    stdfs::create_directories(P("c"));
    WriteFile("c/fe", "e");
    AddRemote("c", "DC", true);
    AddRemote("c/fc", "FC");
    AddRemote("e", "DE", true);
    AddRemote("e/fe", "FE");
    AddLocal("c", 0, entity::EntryState::Synced, {1, 1}, true);
    Link("c", "DE");
    vesk_->takenNames = replaces ? std::set<std::string>{} : std::set<std::string>{"c"};
    const auto before = vesk_->Calls().size();
    auto op = Op(OperationAction::Rename, "c", true, "e");
    op->ReplacesDeleted = replaces;
    op->SyncFromFileID = "DE";
    Run(op);
    const Calls all = vesk_->Calls();
    const Calls calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (replaces) {
      EXPECT_EQ(calls, (Calls{"GetFile FC", "Trash FC check rev-FC", "Trash DC check rev-DC", "Rename DE c"}));
      ASSERT_NE(Remote("c"), nullptr);
      EXPECT_EQ(Remote("c")->ID, "DE");
      ASSERT_NE(Remote("c/fe"), nullptr);
      EXPECT_EQ(Remote("c/fe")->ID, "FE");
      EXPECT_EQ(Remote("c/fc"), nullptr);
      EXPECT_EQ(Remote("e"), nullptr);
    } else {
      EXPECT_TRUE(
          std::none_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("Trash"); }));
      ASSERT_NE(Remote("c"), nullptr);
      EXPECT_EQ(Remote("c")->ID, "DC");
    }
  }
}

// A chain of renames through a name (rm -r e; mv c e; mv d c) whose last
// step goes up first: the cloud's c is the folder that moved on to e here,
// not one deleted, so nothing goes to the recycle bin and the step waits for
// c's own rename. An item below the name that moved out here holds it back
// the same way. Once the folder at the name is one whose record is gone
// here, it is trashed as before.
TEST_F(UploadHandlerTest, RenameOntoANameWhoseItemMovedOnHereWaitsForThatMove) {
  struct Case {
    const char* name;
    std::function<void()> moveOn;  // what moved on here, after the records were made
    bool waits;
  };
  const std::vector<Case> cases = {
      {"the folder moved on", [&] { ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("c"), "e")); }, true},
      {"an item below it moved out",
       [&] {
         ASSERT_FALSE(local_->MoveFileByPath(ctx_, P("c/fc"), P("x")));
         ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("c")));
       },
       true},
      {"the folder deleted", [&] { ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("c"))); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rel : std::vector<std::string>{"c", "d", "e", "x"}) {
      stdfs::remove_all(P(rel));
      (void)remote_->DeleteFileByPath(ctx_, P(rel));
      (void)local_->DeleteFileByPath(ctx_, P(rel));
    }
    stdfs::create_directories(P("c"));
    stdfs::create_directories(P("x"));
    AddRemote("c", "DC", true);
    AddRemote("c/fc", "FC");
    AddRemote("d", "DD", true);
    AddRemote("x", "DX", true);
    AddLocal("c", 0, entity::EntryState::Synced, {1, 1}, true);
    Link("c", "DC");
    AddLocal("c/fc", 1, entity::EntryState::Synced, {1, 2});
    Link("c/fc", "FC");
    AddLocal("d", 0, entity::EntryState::Synced, {1, 3}, true);
    Link("d", "DD");
    AddLocal("x", 0, entity::EntryState::Synced, {1, 4}, true);
    Link("x", "DX");
    c.moveOn();
    ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("d"), "c"));
    const auto before = vesk_->Calls().size();
    auto op = Op(OperationAction::Rename, "c", true, "d");
    op->ReplacesDeleted = true;
    op->SyncFromFileID = "DD";
    auto r = handler_->DoRenameOp(ctx_, op);
    const Calls all = vesk_->Calls();
    const Calls calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.waits) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(oe::ErrOtherSideChangePending));
      EXPECT_EQ(calls, Calls{});
      ASSERT_NE(Remote("c"), nullptr);
      EXPECT_EQ(Remote("c")->ID, "DC");
      ASSERT_NE(Remote("c/fc"), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(calls, (Calls{"GetFile FC", "Trash FC check rev-FC", "Trash DC check rev-DC", "Rename DD c"}));
      ASSERT_NE(Remote("c"), nullptr);
      EXPECT_EQ(Remote("c")->ID, "DD");
    }
  }
}

// A folder parked under its spare name on its way round a chain of names,
// gone here since, its number taken by a new file elsewhere (its record
// keeps the number set aside): the park still goes up as the folder's, so
// the name is free for the chain's next step. Sent as a new folder instead,
// it found nothing to make, and the next step met the old folder at the name.
TEST_F(UploadHandlerTest, ParkOfAFolderWhoseNumberANewFileTookStillGoesUp) {
  AddRemote("e", "DE", true);
  AddRemote("g", "FG");
  AddLocal("e.~cycle", 0, entity::EntryState::Synced, {1, 1}, true);
  Link("e.~cycle", "DE");
  {
    auto e = (*local_->GetFileByPath(ctx_, P("e.~cycle")))->Clone();
    e->ID = snapshot::SetAsideLocalID("4242");
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("e.~cycle"), e));
  }
  AddLocal("g", 3);
  Link("g", "FG");
  {
    auto g = (*local_->GetFileByPath(ctx_, P("g")))->Clone();
    g->ID = "4242";
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("g"), g));
  }
  auto park = Op(OperationAction::Rename, "e.~park", true, "e");
  park->FileID = "4242";
  park->SyncFromFileID = "DE";
  auto r = handler_->DoRenameOp(ctx_, park);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, nullptr) << "not sent as a new folder";
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename DE e.~park"}));
  ASSERT_NE(Remote("e.~park"), nullptr);
  EXPECT_EQ(Remote("e.~park")->ID, "DE");
  EXPECT_EQ(Remote("e"), nullptr);
}

// A rename reported for a local file that was never synced with the cloud
// file at its old name (the download side set a conflict copy aside there)
// leaves that cloud file alone and uploads the local file instead.
TEST_F(UploadHandlerTest, RenameOfAFileNotSyncedWithTheCloudItemBecomesCreate) {
  WriteFile("b.txt", "x");
  AddRemote("a.txt", "F1");
  AddLocal("b.txt", 1, entity::EntryState::Uploading);
  const std::vector<std::pair<std::string, std::string>> cases = {{"never synced", ""},
                                                                  {"synced with another item", "F2"}};
  for (const auto& [what, linked] : cases) {
    SCOPED_TRACE(what);
    Link("b.txt", linked);
    auto r = handler_->DoRenameOp(ctx_, Op(OperationAction::Rename, "b.txt", false, "a.txt"));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Action, OperationAction::Create);
    EXPECT_TRUE(vesk_->Calls().empty());
    ASSERT_NE(Remote("a.txt"), nullptr);
    EXPECT_EQ(Remote("a.txt")->ID, "F1");
  }
}

// A swap of two folder names parks one under a spare name first: the item
// is known there only by its own id, and its cloud folder is renamed.
TEST_F(UploadHandlerTest, ParkingRenameOfASwapRenamesTheSyncedFolder) {
  stdfs::create_directories(P("b"));
  AddRemote("a", "DA", true);
  AddLocal("b", 0, entity::EntryState::Synced, {1, 1}, true);
  Link("b", "DA");
  auto park = Op(OperationAction::Rename, "a.~0a1b2c3d", true, "a");
  park->FileID = "ino-b";
  park->Name = "a.~0a1b2c3d";
  Run(park);
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename DA a.~0a1b2c3d"}));
  ASSERT_NE(Remote("a.~0a1b2c3d"), nullptr);
  EXPECT_EQ(Remote("a.~0a1b2c3d")->ID, "DA");
}

// A file renamed while its upload is in flight (its local record has no
// cloud id yet) takes the upload's cloud file along instead of going up a
// second time; the completion links the local record later.
TEST_F(UploadHandlerTest, RenameDuringTheFilesUploadRenamesTheUploadedFile) {
  struct Case {
    const char* name;
    std::string bytes;  // the renamed file's; the upload carries "x"
    entity::EntryState state;
    std::string taskID;
    bool follows;
  };
  const std::vector<Case> cases = {
      {"the bytes in flight", "x", entity::EntryState::Uploading, "u-1", true},
      {"other bytes", "y", entity::EntryState::Uploading, "u-1", false},
      {"no task", "x", entity::EntryState::Uploading, "", false},
      {"upload failed", "x", entity::EntryState::Failed, "u-1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "F" + std::to_string(++n), from = "a" + std::to_string(n) + ".txt",
                      to = "b" + std::to_string(n) + ".txt";
    WriteFile(to, c.bytes);
    AddRemoteHolding(from, id, c.state, "x");
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(from));
    rec->TaskID = c.taskID;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(from), rec));
    AddLocal(to, 1, entity::EntryState::Uploading);
    vesk_->renameParents[id] = rec->ParentID;
    const auto before = vesk_->Calls().size();
    auto r = handler_->DoRenameOp(ctx_, Op(OperationAction::Rename, to, false, from));
    ASSERT_TRUE(r);
    if (!c.follows) {
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ((*r)->Action, OperationAction::Create);
      EXPECT_EQ(vesk_->Calls().size(), before);
      ASSERT_NE(Remote(from), nullptr);
      continue;
    }
    EXPECT_EQ(*r, nullptr);
    ASSERT_EQ(vesk_->Calls().size(), before + 1);
    EXPECT_EQ(vesk_->Calls().back(), "Rename " + id + " " + to);
    EXPECT_EQ(Remote(from), nullptr);
    auto moved = Remote(to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->ID, id);
    // Still the upload's record: its completion finds it by id.
    EXPECT_EQ(moved->State, entity::EntryState::Uploading);
    EXPECT_EQ(moved->TaskID, "u-1");
    // Not synced before the completion gives it the cloud id.
    EXPECT_EQ(Local(to)->State, entity::EntryState::Uploading);
    EXPECT_EQ(Local(to)->RemoteFileID, "");
  }
}

TEST_F(UploadHandlerTest, RenameOrMoveTurnsIntoCreate) {
  WriteFile("b.txt", "x");
  // Source unknown.
  auto op = Op(OperationAction::Rename, "b.txt", false, "a.txt");
  auto r = handler_->DoRenameOp(ctx_, op);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
  // Cloud file gone.
  AddRemote("a.txt", "F1");
  vesk_->fail = veskerror::ErrFileNotFound;
  op = Op(OperationAction::Rename, "b.txt", false, "a.txt");
  r = handler_->DoRenameOp(ctx_, op);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
  // Target folder unknown.
  op = Op(OperationAction::Move, "nowhere/b.txt", false, "a.txt");
  r = handler_->DoMoveOp(ctx_, op);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
  // Parent gone in the cloud.
  AddRemote("dir", "DIR", true);
  vesk_->failMove = veskerror::ErrParentFileNotFound;
  op = Op(OperationAction::Move, "dir/a.txt", false, "a.txt");
  r = handler_->DoMoveOp(ctx_, op);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
}

// An item moved out of a folder the cloud renamed meanwhile, the rename's
// report handled first: the source's record now stands below the new name.
// The id the item was synced with finds it, and the cloud item moves, as
// one item; an id the records do not hold leaves the move a create.
TEST_F(UploadHandlerTest, MoveOutOfAFolderTheCloudRenamedFindsTheSourceByItsID) {
  struct Case {
    const char* name;
    bool dir;
    std::string syncedWith;
    bool moved;
  };
  const Case cases[] = {
      {"file", false, "X1", true},
      {"folder", true, "X2", true},
      {"never synced", false, "", false},
      {"id the records lack", false, "NOWHERE", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), p = "p" + k, q = "q" + k, x = "x" + k, id = "X" + k;
    if (c.dir) {
      stdfs::create_directories(P(x));
    } else {
      WriteFile(x, "x");
    }
    AddRemote(q, "Q" + k, true);
    AddRemote(q + "/" + x, id, c.dir);
    AddLocal(x, c.dir ? 0 : 1, entity::EntryState::WaitToUpload, {1, 1}, c.dir);
    auto op = Op(OperationAction::Move, x, c.dir, p + "/" + x);
    op->SyncFromFileID = c.syncedWith;
    auto r = handler_->DoMoveOp(ctx_, op);
    ASSERT_TRUE(r);
    const Calls calls = vesk_->Calls();
    const bool movedInTheCloud =
        std::find(calls.begin(), calls.end(), "Move " + id + " cloud-root " + x) != calls.end();
    EXPECT_EQ(movedInTheCloud, c.moved) << testing::PrintToString(calls);
    if (c.moved) {
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(Remote(q + "/" + x), nullptr);
      ASSERT_NE(Remote(x), nullptr);
      EXPECT_EQ(Remote(x)->ID, id);
    } else {
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ((*r)->Action, OperationAction::Create);
      ASSERT_NE(Remote(q + "/" + x), nullptr);
    }
  }
}

// A file moved here onto a name where the cloud then made another file,
// which came down first and set the moved file aside under its conflict
// name: the move leaves from a path whose record is now the other file's.
// The id the file is linked with finds its own cloud item, which moves;
// moved by the path, the other file took the conflict name and the moved
// one stayed at its old place in the cloud.
TEST_F(UploadHandlerTest, MoveFromAPathAnotherCloudFileTookMovesItsOwnItem) {
  struct Case {
    const char* name;
    bool idOnTheOp;  // else only the local record holds the link
  };
  const Case cases[] = {{"linked on the op", true}, {"linked by the local record", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), d = "d" + k, x = "X" + k, h = "H" + k, src = "a" + k + ".txt",
                      took = d + "/a" + k + ".txt", aside = d + "/a" + k + "(vm).txt";
    stdfs::create_directories(P(d));
    WriteFile(aside, "x");
    AddRemote(d, "D" + k, true);
    AddRemote(src, x);
    AddRemote(took, h);
    AddLocal(d, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(aside, 1, entity::EntryState::WaitToUpload);
    Link(aside, x);
    auto op = Op(OperationAction::Move, aside, false, took);
    op->FileID = Local(aside)->ID;
    if (c.idOnTheOp) op->SyncFromFileID = x;
    auto r = handler_->DoMoveOp(ctx_, op);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
    const Calls calls = vesk_->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Move " + x + " D" + k + " " + runtime::BaseName(aside)),
              calls.end())
        << testing::PrintToString(calls);
    for (const auto& call : calls) EXPECT_EQ(call.find(h), std::string::npos) << call;
    EXPECT_EQ(Remote(src), nullptr);
    ASSERT_NE(Remote(aside), nullptr);
    EXPECT_EQ(Remote(aside)->ID, x);
    ASSERT_NE(Remote(took), nullptr);
    EXPECT_EQ(Remote(took)->ID, h);
  }
}

// The file moved here into the folder the cloud holds it in, under its old
// name, while another device renamed it there (a.txt to b.txt; the report
// moved the record on). The move takes the cloud's new name along and the
// file here follows; sent under a.txt it would undo the other device's
// rename, and a rename of the file here to b.txt meanwhile would leave the
// two sides at different names for good. A move that renames here too
// sends its own name.
TEST_F(UploadHandlerTest, MoveOfAFileTheCloudRenamedMeanwhileKeepsTheCloudsNewName) {
  struct Case {
    const char* name;
    std::string localName;  // the file's name after the move here
    std::string sent, endsAt;
  };
  const Case cases[] = {
      {"moved only", "a.txt", "b.txt", "b.txt"},
      {"moved and renamed here", "c.txt", "c.txt", "c.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), dir = "d" + k, id = "F" + k;
    stdfs::create_directories(P(dir));
    AddRemote(dir, "D" + k, true);
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddRemote(dir + "/b.txt", id);
    WriteFile(dir + "/" + c.localName, "x");
    AddLocal(dir + "/" + c.localName, 1, entity::EntryState::WaitToUpload);
    vesk_->getFileName = c.sent;
    auto op = Op(OperationAction::Move, dir + "/" + c.localName, false, "a.txt");
    op->SyncFromFileID = id;
    Run(op);
    const Calls calls = vesk_->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Move " + id + " D" + k + " " + c.sent), calls.end())
        << testing::PrintToString(calls);
    ASSERT_NE(Remote(dir + "/" + c.endsAt), nullptr);
    EXPECT_EQ(Remote(dir + "/" + c.endsAt)->ID, id);
    EXPECT_TRUE(stdfs::is_regular_file(P(dir + "/" + c.endsAt)));
    EXPECT_NE(Local(dir + "/" + c.endsAt), nullptr);
    if (c.endsAt != c.localName) {
      EXPECT_FALSE(stdfs::exists(P(dir + "/" + c.localName)));
    }
  }
}

// A file moved into a folder the cloud has deleted meanwhile (the service
// may answer that the parent or the file is not found) goes up anew;
// its cloud copy at the old place, which the local side left, goes to the
// recycle bin rather than staying there alone. A cloud edit made since the
// sync stays (it comes down with its report), as a folder does.
TEST_F(UploadHandlerTest, MoveIntoAFolderTheCloudDeletedTrashesTheCopyLeftBehind) {
  struct Case {
    const char* name;
    clienterror::Error refusal;
    bool dir;
    bool editedInTheCloud;
    bool trashed;
  };
  const Case cases[] = {
      {"file, parent not found", veskerror::ErrParentFileNotFound, false, false, true},
      {"file, not found", veskerror::ErrFileNotFound, false, false, true},
      {"file edited in the cloud", veskerror::ErrParentFileNotFound, false, true, false},
      {"folder", veskerror::ErrParentFileNotFound, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_->failMove = c.refusal;
    const std::string id = "F" + std::to_string(++n), from = "a" + std::to_string(n),
                      to = "dir" + std::to_string(n) + "/a";
    if (c.dir) {
      stdfs::create_directories(P(to));
    } else {
      stdfs::create_directories(P(runtime::DirPath(to)));
      WriteFile(to, "x");
      // A download of the cloud file's edit landed at the new place and
      // called the file synced with it.
      AddLocal(to, 1, entity::EntryState::Synced);
      Link(to, id);
    }
    AddRemote(from, id, c.dir);
    AddRemote(runtime::DirPath(to), "DIR" + id, true);
    if (c.editedInTheCloud)
      vesk_->heads[id] = CloudFile{"drive", "cloud-root", id, from, "rev-2", "file", "", "HASH-OTHER", 1};
    auto op = Op(OperationAction::Move, to, c.dir, from);
    op->RevisionID = "rev-" + id;
    auto r = handler_->DoMoveOp(ctx_, op);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Action, OperationAction::Create);
    EXPECT_EQ((*r)->LocalPath, P(to));
    const Calls calls = vesk_->Calls();
    const bool trashed = std::any_of(calls.begin(), calls.end(),
                                     [&](const std::string& s) { return s.starts_with("Trash " + id + " "); });
    EXPECT_EQ(trashed, c.trashed) << testing::PrintToString(calls);
    EXPECT_EQ(Remote(from) != nullptr, !c.trashed);
    // Until its create is in, the file here is synced with nothing.
    if (!c.dir) {
      ASSERT_NE(Local(to), nullptr);
      EXPECT_EQ(Local(to)->State, entity::EntryState::WaitToUpload);
      EXPECT_EQ(Local(to)->RemoteFileID, "");
    }
  }
}

// A folder moved here into a folder the cloud trashed (its report not yet
// here): made anew in the trashed folder, it would go with that folder's
// delete while the cloud's copy stayed at the old place. The local move is
// taken back, only when the target is what the cloud lost and the old place
// is still free; otherwise the move becomes a create as before.
TEST_F(UploadHandlerTest, AFolderMovedIntoAFolderTheCloudTrashedIsTakenBack) {
  struct Case {
    const char* name;
    bool targetGone;
    bool folderGone;
    bool oldPlaceTaken;
    bool takenBack;
  };
  const Case cases[] = {
      {"target trashed", true, false, false, true},
      {"the folder itself trashed too", true, true, false, false},
      {"only the folder trashed", false, true, false, false},
      {"old place taken again", true, false, true, false},
  };
  vesk_->failMove = veskerror::ErrFileNotFound;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), a = "a" + k, f = "f" + k, A = "A" + k, F = "F" + k;
    stdfs::create_directories(P(f + "/" + a + "/in"));
    if (c.oldPlaceTaken) stdfs::create_directories(P(a));
    AddLocal(f, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(f + "/" + a, 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    AddRemote(a, A, true);
    AddRemote(f, F, true);
    vesk_->gone.clear();
    if (c.targetGone) vesk_->gone.insert(F);
    if (c.folderGone) vesk_->gone.insert(A);
    auto r = handler_->DoMoveOp(ctx_, Op(OperationAction::Move, f + "/" + a, true, a));
    ASSERT_TRUE(r);
    if (c.takenBack) {
      EXPECT_EQ(*r, nullptr);
    } else {
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ((*r)->Action, OperationAction::Create);
    }
    EXPECT_EQ(stdfs::exists(P(a + "/in")), c.takenBack);
    EXPECT_EQ(stdfs::exists(P(f + "/" + a)), !c.takenBack);
    EXPECT_EQ(Local(a) != nullptr, c.takenBack);
    EXPECT_EQ(Local(f + "/" + a) != nullptr, !c.takenBack);
    ASSERT_NE(Remote(a), nullptr);  // nothing of the cloud's changes without its report
    EXPECT_EQ(Remote(a)->ID, A);
  }
}

// A folder renamed or moved here that the cloud lost meanwhile (trashed,
// its report not yet here) goes up anew as a create. What it holds still
// has records synced with the cloud items that went with it: each is set
// to go up again and comes round as a local retry of its create. A folder
// the cloud still has (only the target gone) sends nothing again.
TEST_F(UploadHandlerTest, AFolderTheCloudLostGoesUpAgainWithWhatItHolds) {
  struct Case {
    const char* name;
    OperationAction action;
    bool folderGone;
    bool sentAgain;
  };
  const Case cases[] = {
      {"renamed", OperationAction::Rename, true, true},
      {"moved", OperationAction::Move, true, true},
      {"moved, only the target gone", OperationAction::Move, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), a = "a" + k, d = "d" + k, A = "A" + k, D = "D" + k;
    const std::string b = c.action == OperationAction::Rename ? "b" + k : d + "/" + a;
    stdfs::create_directories(P(b + "/sub"));
    WriteFile(b + "/x", "x");
    WriteFile(b + "/sub/y", "y");
    if (!c.folderGone) stdfs::create_directories(P(a));  // no taking the move back
    if (c.action == OperationAction::Move) AddLocal(d, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(b, 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    AddLocal(b + "/x", 1, entity::EntryState::Synced, {1, 3});
    AddLocal(b + "/sub", 0, entity::EntryState::Synced, {1, 4}, true);
    AddLocal(b + "/sub/y", 1, entity::EntryState::Synced, {1, 5});
    Link(b, A);
    Link(b + "/x", "X" + k);
    Link(b + "/sub", "SUB" + k);
    Link(b + "/sub/y", "Y" + k);
    AddRemote(a, A, true);
    AddRemote(a + "/x", "X" + k);
    if (c.action == OperationAction::Move) AddRemote(d, D, true);
    vesk_->fail = clienterror::Error();
    if (c.action == OperationAction::Rename) vesk_->fail = veskerror::ErrFileNotFound;
    vesk_->failMove = veskerror::ErrFileNotFound;
    vesk_->gone = {c.folderGone ? A : D};
    const auto before = retry_->Events().size();
    auto op = Op(c.action, b, true, a);
    auto r = c.action == OperationAction::Rename ? handler_->DoRenameOp(ctx_, op) : handler_->DoMoveOp(ctx_, op);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Action, OperationAction::Create);
    std::vector<std::string> again;
    const auto events = retry_->Events();
    for (auto i = before; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e->EventType, fsevent::EventType::RetryEvent);
      EXPECT_EQ(e->EventSource, fsevent::EventSource::Local);
      EXPECT_EQ(e->Action, fsevent::EventAction::Create);
      EXPECT_EQ(e->FileID, "ino-" + e->Path.substr(P("").size() + 1));
      again.push_back(e->Path);
    }
    std::sort(again.begin(), again.end());
    const std::vector<std::string> want = c.sentAgain
                                              ? std::vector<std::string>{P(b + "/sub"), P(b + "/sub/y"), P(b + "/x")}
                                              : std::vector<std::string>{};
    EXPECT_EQ(again, want);
    for (const std::string& rel : std::vector<std::string>{b + "/x", b + "/sub", b + "/sub/y"}) {
      ASSERT_NE(Local(rel), nullptr) << rel;
      EXPECT_EQ(Local(rel)->State, c.sentAgain ? entity::EntryState::WaitToUpload : entity::EntryState::Synced) << rel;
      EXPECT_EQ(Local(rel)->RemoteFileID.empty(), c.sentAgain) << rel;
    }
  }
  vesk_->fail = clienterror::Error();
}

// Crossed moves met in different turns: `a` moved into `b` here while the
// cloud moved `b` into `a`, its report not yet here. The service refuses a
// folder below itself; the cloud's move stands, so the local move is taken
// back (the cloud's comes down with its report). Only that refusal takes a
// move back, and only to a place still free.
TEST_F(UploadHandlerTest, AMoveBelowItselfInTheCloudTakesTheLocalMoveBack) {
  struct Case {
    const char* name;
    bool twoLevelsBelow;
    bool belowTheMovedFolder;
    bool oldPlaceTaken;
    bool takenBack;
  };
  const Case cases[] = {
      {"target below the moved folder", false, true, false, true},
      {"target two levels below", true, true, false, true},
      {"target elsewhere", false, false, false, false},
      {"old place taken again", false, true, true, false},
  };
  vesk_->failMove = veskerror::ErrInvalidParameter;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), a = "a" + k, b = "b" + k, A = "A" + k, B = "B" + k;
    stdfs::create_directories(P(b + "/" + a + "/in"));
    if (c.oldPlaceTaken) stdfs::create_directories(P(a));
    AddLocal(b, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(b + "/" + a, 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    AddRemote(a, A, true);
    AddRemote(b, B, true);
    const std::string parentOfB = !c.belowTheMovedFolder ? "cloud-root" : c.twoLevelsBelow ? "SUB" + k : A;
    vesk_->heads[B] = CloudFile{"drive", parentOfB, B, b, "", "folder", "", "", 0};
    vesk_->heads["SUB" + k] = CloudFile{"drive", A, "SUB" + k, "sub", "", "folder", "", "", 0};
    auto r = handler_->DoMoveOp(ctx_, Op(OperationAction::Move, b + "/" + a, true, a));
    EXPECT_EQ(r.has_value(), c.takenBack);
    if (r) {
      EXPECT_EQ(*r, nullptr);
    }
    EXPECT_EQ(stdfs::exists(P(a + "/in")), c.takenBack);
    EXPECT_EQ(stdfs::exists(P(b + "/" + a)), !c.takenBack);
    EXPECT_EQ(Local(a) != nullptr, c.takenBack);
    EXPECT_EQ(Local(b + "/" + a) != nullptr, !c.takenBack);
    ASSERT_NE(Remote(a), nullptr);  // the cloud's record waits for the cloud's report
    EXPECT_EQ(Remote(a)->ID, A);
  }
}

// The cloud answers a move onto a name taken in the target folder under
// another name. The local item takes that name too: left at the old one it
// would hold a name another cloud item has, which could then never come
// down. An item new here at that name (its upload still to come) steps
// aside under its conflict name first. One linked to another cloud file,
// or that file's record, holds the name for a file the cloud moved away
// (its report still to come): the moved item then steps aside under its
// conflict name on both sides. Left at its old name with its record at the
// cloud's, the two sides differed for good, and over the other file's
// record the move failed half done.
TEST_F(UploadHandlerTest, MoveTakesTheNameTheCloudGave) {
  enum class Holder { None, New, NewRecorded, Linked, LinkedAndRecorded };
  struct Case {
    const char* name;
    Holder holder;
  };
  const Case cases[] = {{"name free here", Holder::None},
                        {"name taken here by a new item", Holder::New},
                        {"name taken here by a new recorded item", Holder::NewRecorded},
                        {"name taken here by a synced item", Holder::Linked},
                        {"name taken here by a synced item and its record", Holder::LinkedAndRecorded}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), dir = "dir" + k, id = "F" + k, moved = dir + "/a.txt",
                      given = dir + "/a (1).txt", other = "G" + k;
    stdfs::create_directories(P(dir));
    WriteFile(moved, "x");
    const bool linked = c.holder == Holder::Linked || c.holder == Holder::LinkedAndRecorded;
    if (c.holder != Holder::None) WriteFile(given, "other");
    if (c.holder == Holder::NewRecorded) AddLocal(given, 1, entity::EntryState::WaitToUpload);
    if (linked) {
      AddLocal(given, 1);
      Link(given, other);
    }
    if (c.holder == Holder::LinkedAndRecorded) AddRemote(given, other);
    const std::string aside = runtime::BaseName(FreeAsideName(P(given)));
    const std::string movedAside = dir + "/" + runtime::BaseName(FreeAsideName(P(moved)));
    AddRemote("a.txt", id);
    AddRemote(dir, "DIR" + k, true);
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(moved, 1, entity::EntryState::WaitToUpload);
    vesk_->getFileName = "a (1).txt";
    vesk_->renameParents[id] = "DIR" + k;
    const auto before = history_->Rows().size();
    Run(Op(OperationAction::Move, moved, false, "a.txt"));
    EXPECT_EQ(vesk_->Calls().back(), linked ? "Rename " + id + " " + runtime::BaseName(movedAside) : "GetFile " + id);
    EXPECT_EQ(Remote("a.txt"), nullptr);
    const std::string at = linked ? movedAside : given;
    ASSERT_NE(Remote(at), nullptr);
    EXPECT_EQ(Remote(at)->ID, id);
    if (c.holder == Holder::LinkedAndRecorded) {
      ASSERT_NE(Remote(given), nullptr);
      EXPECT_EQ(Remote(given)->ID, other) << "its own report moves it on";
    }
    std::ifstream kept(P(at));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
    EXPECT_FALSE(stdfs::exists(P(moved)));
    ASSERT_NE(Local(at), nullptr);
    EXPECT_EQ(Local(at)->ID, "ino-" + moved);
    EXPECT_EQ(Local(at)->State, entity::EntryState::Synced);
    EXPECT_EQ(Local(moved), nullptr);
    if (linked) {
      std::ifstream held(P(given));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "other");
      ASSERT_NE(Local(given), nullptr);
      EXPECT_EQ(Local(given)->RemoteFileID, other);
    }
    // The new item, with its record, under its conflict name.
    const bool steppedAside = c.holder == Holder::New || c.holder == Holder::NewRecorded;
    std::ifstream stepped(P(dir + "/" + aside));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stepped), {}), steppedAside ? "other" : "");
    EXPECT_EQ(Local(dir + "/" + aside) != nullptr, c.holder == Holder::NewRecorded);
    ASSERT_EQ(history_->Rows().size(), before + 1);
    EXPECT_EQ(history_->Rows().back().Error, "");
  }
}

// The same for a folder: its record takes the cloud's name with what it
// holds, and the local folder follows, its items' records with it.
TEST_F(UploadHandlerTest, FolderMoveTakesTheNameTheCloudGaveWithWhatItHolds) {
  stdfs::create_directories(P("dir/c/in"));
  WriteFile("dir/c/in/f", "f");
  AddRemote("c", "C", true);
  AddRemote("c/in", "IN", true);
  AddRemote("c/in/f", "F");
  AddRemote("dir", "DIR", true);
  AddLocal("dir", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("dir/c", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  AddLocal("dir/c/in", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("dir/c/in/f", 1);
  vesk_->getFileName = "(1)c";
  Run(Op(OperationAction::Move, "dir/c", true, "c"));
  EXPECT_EQ(vesk_->Calls().front(), "Move C DIR c");
  EXPECT_EQ(Remote("c"), nullptr);
  EXPECT_EQ(Remote("dir/c"), nullptr);
  ASSERT_NE(Remote("dir/(1)c"), nullptr);
  EXPECT_EQ(Remote("dir/(1)c")->ID, "C");
  ASSERT_NE(Remote("dir/(1)c/in/f"), nullptr);
  EXPECT_EQ(Remote("dir/(1)c/in/f")->ID, "F");
  EXPECT_FALSE(stdfs::exists(P("dir/c")));
  EXPECT_TRUE(stdfs::exists(P("dir/(1)c/in/f")));
  ASSERT_NE(Local("dir/(1)c"), nullptr);
  EXPECT_EQ(Local("dir/(1)c")->State, entity::EntryState::Synced);
  EXPECT_NE(Local("dir/(1)c/in/f"), nullptr);
  EXPECT_EQ(history_->Rows().back().Error, "");
}

// The cloud's name held here by another cloud folder's synced copy and
// record (that folder left it in the cloud, its report still to come): the
// moved folder steps aside under its conflict name on both sides, its
// items' records with it, and the other folder stays where it is.
TEST_F(UploadHandlerTest, FolderMoveOntoANameHeldHereStepsAsideWithWhatItHolds) {
  stdfs::create_directories(P("dir/c/in"));
  stdfs::create_directories(P("dir/(1)c"));
  WriteFile("dir/c/in/f", "f");
  AddRemote("c", "C", true);
  AddRemote("c/in", "IN", true);
  AddRemote("c/in/f", "F");
  AddRemote("dir", "DIR", true);
  AddRemote("dir/(1)c", "OTHER", true);
  AddLocal("dir", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("dir/(1)c", 0, entity::EntryState::Synced, {1, 1}, true);
  Link("dir/(1)c", "OTHER");
  AddLocal("dir/c", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  AddLocal("dir/c/in", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("dir/c/in/f", 1);
  const std::string aside = "dir/" + runtime::BaseName(FreeAsideName(P("dir/c")));
  vesk_->getFileName = "(1)c";
  vesk_->renameParents["C"] = "DIR";
  Run(Op(OperationAction::Move, "dir/c", true, "c"));
  EXPECT_EQ(vesk_->Calls().back(), "Rename C " + runtime::BaseName(aside));
  EXPECT_EQ(Remote("c"), nullptr);
  ASSERT_NE(Remote(aside), nullptr);
  EXPECT_EQ(Remote(aside)->ID, "C");
  ASSERT_NE(Remote(aside + "/in/f"), nullptr);
  EXPECT_EQ(Remote(aside + "/in/f")->ID, "F");
  ASSERT_NE(Remote("dir/(1)c"), nullptr);
  EXPECT_EQ(Remote("dir/(1)c")->ID, "OTHER");
  EXPECT_FALSE(stdfs::exists(P("dir/c")));
  EXPECT_TRUE(stdfs::exists(P(aside + "/in/f")));
  ASSERT_NE(Local(aside), nullptr);
  EXPECT_EQ(Local(aside)->State, entity::EntryState::Synced);
  EXPECT_NE(Local(aside + "/in/f"), nullptr);
  ASSERT_NE(Local("dir/(1)c"), nullptr);
  EXPECT_EQ(Local("dir/(1)c")->RemoteFileID, "OTHER");
  EXPECT_EQ(history_->Rows().back().Error, "");
}

// The cloud file to be set aside is gone from the cloud (another device
// deleted it just before): its record takes the conflict name all the same,
// where its local copy lands, so the delete's report on its way finds that
// copy. Made anew from there it would bring a deleted file back. A folder
// still goes up as made anew.
TEST_F(UploadHandlerTest, ResolveConflictOfACloudFileGoneMeanwhileMovesItsRecordAside) {
  AddRemote("g.txt", "G1");
  AddRemote("gd", "GD", true);
  WriteFile("g.txt", "L");  // the local file of the conflict
  vesk_->fail = veskerror::ErrFileNotFound;
  auto r =
      handler_->DoRenameToResolveConflictOp(ctx_, Op(OperationAction::RenameToResolve, "g (x).txt", false, "g.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(Remote("g.txt"), nullptr);
  ASSERT_NE(Remote("g (x).txt"), nullptr);
  EXPECT_EQ(Remote("g (x).txt")->ID, "G1");
  EXPECT_EQ(Remote("g (x).txt")->State, entity::EntryState::Synced);
  r = handler_->DoRenameToResolveConflictOp(ctx_, Op(OperationAction::RenameToResolve, "gd2", true, "gd"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
  ASSERT_NE(Remote("gd"), nullptr);
  EXPECT_EQ(Remote("gd")->ID, "GD");
}

// A conflict rename renames the cloud item of the conflict's kind: a file,
// or a folder moved onto a name the other side took meanwhile. A file's
// conflict that finds a folder at the name leaves it.
TEST_F(UploadHandlerTest, ResolveConflictRenamesTheCloudItemOfTheConflictsKind) {
  AddRemote("c.txt", "C1");
  AddRemote("cd", "CD", true);
  AddRemote("ce", "CE", true);
  WriteFile("c.txt", "L");  // the local file of the conflict
  auto op = Op(OperationAction::RenameToResolve, "c (x).txt", false, "c.txt");
  ASSERT_TRUE(handler_->DoRenameToResolveConflictOp(ctx_, op));
  EXPECT_EQ(vesk_->Calls(), (Calls{"Rename C1 c (x).txt"}));
  EXPECT_NE(Remote("c.txt"), nullptr);  // the change feed brings the new name
  AddRemote("cd/in", "CD-IN");
  ASSERT_TRUE(handler_->DoRenameToResolveConflictOp(ctx_, Op(OperationAction::RenameToResolve, "cd2", true, "cd")));
  EXPECT_EQ(vesk_->Calls().back(), "Rename CD cd2");
  // The folder's record leaves the name at once, for the local folder that
  // takes it next and what goes up inside that one.
  EXPECT_EQ(Remote("cd"), nullptr);
  ASSERT_NE(Remote("cd2/in"), nullptr);
  EXPECT_EQ(Remote("cd2/in")->ID, "CD-IN");
  auto r = handler_->DoRenameToResolveConflictOp(ctx_, Op(OperationAction::RenameToResolve, "ce2", false, "ce"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrSkipOperation));
  EXPECT_EQ(vesk_->Calls().size(), 2u);
}

// A folder set aside for a conflict takes the rename answer's time: the
// feed's report of the cloud's own rename onto the name, older than that,
// then reads as seen instead of moving the folder back onto the name the
// local folder holds now. An answer naming another folder keeps the
// record's time, as a plain rename does.
TEST_F(UploadHandlerTest, ConflictRenameOfAFolderDatesItsRecordByTheAnswer) {
  for (const bool sameFolder : {true, false}) {
    SCOPED_TRACE(sameFolder ? "same folder" : "moved meanwhile");
    const std::string name = sameFolder ? "n1" : "n2", id = sameFolder ? "N1" : "N2";
    AddRemote(name, id, true);
    auto e = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(name));
    e->RemoteModify = 5;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(name), e));
    vesk_->renameParents[id] = sameFolder ? Remote(name)->ParentID : "moved-away";
    ASSERT_TRUE(
        handler_->DoRenameToResolveConflictOp(ctx_, Op(OperationAction::RenameToResolve, name + "(x)", true, name)));
    ASSERT_NE(Remote(name + "(x)"), nullptr);
    EXPECT_EQ(Remote(name + "(x)")->RemoteModify, sameFolder ? *CloudTimeNanos(handlertest::FakeVesk::kUpdatedAt) : 5);
  }
}

// A conflict rename is stale once the local item it was planned for has
// left the name (its folder's create met this cloud file a turn earlier and
// stepped aside): the cloud file keeps the name. With nothing there, it
// comes down to it, as nothing else brings it now; another item there meets
// it through its own change.
TEST_F(UploadHandlerTest, ConflictRenameLeavesAFileWhoseLocalRivalLeftTheName) {
  struct Case {
    const char* name;
    bool folderStays, otherThere, renamed, downloaded;
  };
  const Case cases[] = {
      {"the folder still holds the name", true, false, true, false},
      {"the folder stepped aside", false, false, false, true},
      {"another item holds the name now", false, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), x = "x" + k, id = "FILE-" + k, folder = c.folderStays ? x : x + "(vm)";
    AddRemote(x, id);
    stdfs::create_directories(P(folder));
    if (c.otherThere) WriteFile(x, "other");
    auto op = Op(OperationAction::RenameToResolve, x + "(cloud-1a2b3c4d)", false, x);
    op->FileID = *fs::GetInodeString(P(folder));
    const auto calls = vesk_->Calls().size();
    const auto downloads = tasks_->Created().size();
    const auto rows = history_->Rows().size();
    Run(op);
    const Calls all = vesk_->Calls();
    const Calls made(all.begin() + static_cast<std::ptrdiff_t>(calls), all.end());
    EXPECT_EQ(made, c.renamed ? Calls{"Rename " + id + " " + x + "(cloud-1a2b3c4d)"} : Calls{});
    ASSERT_EQ(tasks_->Created().size(), downloads + (c.downloaded ? 1u : 0u));
    if (c.downloaded) {
      EXPECT_EQ(tasks_->Created().back().LocalPath, P(x));
      EXPECT_EQ(tasks_->Created().back().CloudFileID, id);
      EXPECT_EQ(tasks_->Created().back().CloudRevisionID, "rev-" + id);
    }
    ASSERT_NE(Remote(x), nullptr);
    EXPECT_EQ(Remote(x)->ID, id);
    EXPECT_TRUE(stdfs::is_directory(P(folder)));
    // The history does not claim a rename that was not made.
    ASSERT_EQ(history_->Rows().size(), rows + 1);
    EXPECT_EQ(history_->Rows().back().Error.empty(), c.renamed);
  }
}

// A folder's create that finds a file at its path is stale: the folder left
// the name (it stepped aside, its report still to come) and the cloud's file
// came down to it. The cloud file keeps the name and its content.
TEST_F(UploadHandlerTest, StaleFolderCreateLeavesTheFileAtItsName) {
  AddRemoteHolding("x", "FILE-X", entity::EntryState::Synced, "C");
  WriteFile("x", "C");
  AddLocal("x", 1);
  stdfs::create_directories(P("x(vm)"));
  vesk_->getFileName = "x";
  auto op = Op(OperationAction::Create, "x", true);
  op->FileID = *fs::GetInodeString(P("x(vm)"));
  Run(op);
  for (const auto& call : vesk_->Calls()) {
    EXPECT_FALSE(call.starts_with("Trash")) << call;
    EXPECT_FALSE(call.starts_with("CreateDir")) << call;
  }
  ASSERT_NE(Remote("x"), nullptr);
  EXPECT_EQ(Remote("x")->ID, "FILE-X");
  EXPECT_EQ(Remote("x")->Type, entity::EntryType::File);
  std::ifstream kept(P("x"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "C");
}

// A local folder and a cloud file of one name, across two turns: the
// folder's create meets the file and the folder steps aside; the next turn,
// planned before the report of that step aside is in, still holds the
// folder's create against the file's: a rename of the file and the folder's
// create again. One side steps aside in all: the file keeps the name and
// comes down to it, whether or not it is down when the stale create runs.
TEST_F(UploadHandlerTest, TypeClashAcrossTwoTurnsStepsOneSideAside) {
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "the file is down before the stale create" : "the file is not down yet");
    const std::string x = down ? "x2" : "x1", id = "file-" + x;
    stdfs::create_directories(P(x));
    WriteFile(x + "/in", "L");
    AddLocal(x, 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    AddRemote(x, id, false, entity::EntryState::WaitToDownload);
    vesk_->filesAtNames[x] = CreatedDir{"drive", "cloud-root", id, x, "rev-" + id, "file", true};
    const std::string ino = *fs::GetInodeString(P(x));
    const auto plan = [&](OperationAction a, const std::string& rel, bool dir, const std::string& from = "") {
      auto op = Op(a, rel, dir, from);
      op->FileID = ino;
      return op;
    };
    const auto calls = vesk_->Calls().size();
    const auto downloads = tasks_->Created().size();
    Run(plan(OperationAction::Create, x, true));
    const std::string aside = fs::AutoRenameLocalFile(x);
    ASSERT_TRUE(stdfs::is_directory(P(aside)));
    Run(plan(OperationAction::RenameToResolve, fs::AutoRenameCloudFile(x), false, x));
    if (down) WriteFile(x, "C");
    Run(plan(OperationAction::Create, x, true));
    const Calls all = vesk_->Calls();
    const Calls made(all.begin() + static_cast<std::ptrdiff_t>(calls), all.end());
    EXPECT_EQ(made, (Calls{"CreateDir cloud-root " + x, "CreateDir cloud-root " + x}));
    ASSERT_EQ(tasks_->Created().size(), downloads + 1);
    EXPECT_EQ(tasks_->Created().back().LocalPath, P(x));
    EXPECT_EQ(tasks_->Created().back().CloudFileID, id);
    ASSERT_NE(Remote(x), nullptr);
    EXPECT_EQ(Remote(x)->ID, id);
    std::ifstream kept(P(aside + "/in"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "L");
  }
}

// A local folder against a cloud file of its name: the file is renamed out
// of the way (its new name comes with the change feed), then the folder is
// made. The name is the new folder's from then on, so what goes up inside it
// goes into the folder and not under the renamed file.
TEST_F(UploadHandlerTest, FolderMadeWhereACloudFileWasRenamedAsideTakesItsName) {
  AddRemote("x", "FILE-X");
  stdfs::create_directories(P("x"));
  WriteFile("x/in", "12345");
  AddLocal("x", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  Run(Op(OperationAction::RenameToResolve, "x(cloud-1a2b3c4d)", false, "x"));
  Run(Op(OperationAction::Create, "x", true));
  ASSERT_NE(Remote("x"), nullptr);
  EXPECT_EQ(Remote("x")->Type, entity::EntryType::Dir);
  EXPECT_NE(Remote("x")->ID, "FILE-X");
  EXPECT_EQ(Local("x")->RemoteFileID, Remote("x")->ID);
  auto file = Op(OperationAction::Create, "x/in");
  file->Size = 5;
  Run(file);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].CloudParentFileID, Remote("x")->ID);
}

// A folder where a synced file stood (the file replaced on disk, the folder
// often on its inode number): the file goes to the recycle bin and the
// folder is made in its place. A file the cloud edited since the sync, or
// renamed out of the way, stays; the folder then steps aside if the name
// is still taken.
TEST_F(UploadHandlerTest, FolderOverTheSyncedFileItReplacedTrashesOnlyThatFile) {
  struct Case {
    const char* name;
    OperationAction action;
    std::string headName, headRevision, headHash;
    bool trashed;
  };
  const Case cases[] = {
      {"same number: a modify", OperationAction::Modify, "t", "rev-T1", "", true},
      {"another number: a create", OperationAction::Create, "t", "rev-T1", "", true},
      {"edited in the cloud since", OperationAction::Modify, "t", "rev-T2", "OTHER", false},
      {"renamed out of the way", OperationAction::Create, "t(cloud-0a1b2c3d)", "rev-T1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("t"));
    stdfs::remove_all(P(fs::AutoRenameLocalFile("t")));
    (void)remote_->DeleteFileByPath(ctx_, P("t"));
    (void)local_->DeleteFileByPath(ctx_, P("t"));
    AddRemote("t", "T1");
    stdfs::create_directories(P("t"));
    AddLocal("t", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
    vesk_->heads["T1"] = CloudFile{"drive", "", "T1", c.headName, c.headRevision, "file", "", c.headHash, 4};
    vesk_->createDirAnswer.reset();
    if (!c.trashed && c.headName == "t")
      vesk_->createDirAnswer = CreatedDir{"drive", "cloud-root", "T1", "t", "rev-T2", "file", true};
    const auto before = vesk_->Calls().size();
    Run(Op(c.action, "t", true));
    const auto calls = vesk_->Calls();
    const bool trashCalled = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                                         [](const std::string& call) { return call.rfind("Trash T1", 0) == 0; });
    EXPECT_EQ(trashCalled, c.trashed);
    if (c.trashed || c.headName != "t") {
      ASSERT_NE(Remote("t"), nullptr);
      EXPECT_EQ(Remote("t")->Type, entity::EntryType::Dir);
      EXPECT_TRUE(stdfs::is_directory(P("t")));
    } else {
      EXPECT_TRUE(stdfs::is_directory(P(fs::AutoRenameLocalFile("t"))));
    }
  }
}

// A file where a synced folder stood (the folder removed on disk, its
// items' deletes already run): the emptied cloud folder goes to the recycle
// bin, asked to be empty, and the file goes up under the name. A folder the
// cloud still fills, or renamed out of the way, stays; the file goes up and
// meets whatever holds the name.
TEST_F(UploadHandlerTest, FileOverTheSyncedFolderItReplacedTrashesOnlyAnEmptyFolder) {
  struct Case {
    const char* name;
    std::string headName;
    clienterror::Error trashAnswer;
    bool trashTried, folderGone;
  };
  const Case cases[] = {
      {"emptied", "d", {}, true, true},
      {"still holds a cloud item", "d", vesk::veskerror::ErrNotEmpty, true, false},
      {"renamed out of the way", "d(cloud-0a1b2c3d)", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("d"));
    (void)remote_->DeleteFileByPath(ctx_, P("d"));
    (void)local_->DeleteFileByPath(ctx_, P("d"));
    AddRemote("d", "D1", true);
    WriteFile("d", "hello");
    AddLocal("d", 5, entity::EntryState::WaitToUpload);
    vesk_->heads["D1"] = CloudFile{"drive", "", "D1", c.headName, "rev-D1", "folder", "", "", 0};
    vesk_->failTrash = c.trashAnswer;
    const auto before = vesk_->Calls().size();
    const auto uploadsBefore = tasks_->Uploads().size();
    auto op = Op(OperationAction::Create, "d");
    op->Size = 5;
    Run(op);
    const auto calls = vesk_->Calls();
    const bool trashTried = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                                        [](const std::string& call) { return call == "Trash D1 check "; });
    EXPECT_EQ(trashTried, c.trashTried);
    auto rec = Remote("d");
    if (c.folderGone) {
      EXPECT_TRUE(rec == nullptr || rec->Type == entity::EntryType::File);
    } else {
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Type, entity::EntryType::Dir);
      EXPECT_EQ(rec->ID, "D1");
    }
    EXPECT_EQ(tasks_->Uploads().size(), uploadsBefore + 1) << "the file goes up either way";
    EXPECT_TRUE(stdfs::is_regular_file(P("d")));
  }
  vesk_->failTrash = {};
}

TEST_F(UploadHandlerTest, ModifyOfAFolderOrUnknownBecomesCreate) {
  AddRemote("d", "D", true);
  auto r = handler_->DoModifyOp(ctx_, Op(OperationAction::Modify, "d"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
  r = handler_->DoModifyOp(ctx_, Op(OperationAction::Modify, "none.txt"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Action, OperationAction::Create);
}

// A modify whose file holds the synced cloud revision's bytes (the engine's
// own download, reported back before its completion was recorded) sends
// nothing and settles both records; any other content is uploaded.
TEST_F(UploadHandlerTest, ModifyOfAFileHoldingTheCloudContentSendsNothing) {
  struct Case {
    const char* name;
    std::string onDisk;
    entity::EntryState cloudState;
    bool sent;
  };
  const std::string cloudText = "cloud c";
  const Case cases[] = {
      {"the cloud's bytes", cloudText, entity::EntryState::Synced, false},
      {"other bytes of the same size", "cloud C", entity::EntryState::Synced, true},
      {"other size", "cloud c, edited", entity::EntryState::Synced, true},
      {"the cloud's bytes, record not synced", cloudText, entity::EntryState::Uploading, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n++) + ".txt";
    WriteFile(rel, c.onDisk);
    AddRemoteHolding(rel, "F-" + rel, c.cloudState, cloudText);
    AddLocal(rel, static_cast<std::int64_t>(c.onDisk.size()), entity::EntryState::Uploading, {3, 3});
    const std::size_t before = tasks_->Uploads().size();
    auto r = handler_->DoModifyOp(ctx_, Op(OperationAction::Modify, rel));
    ASSERT_TRUE(r) << r.error().Verbose();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(tasks_->Uploads().size() - before, c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(Remote(rel)->State, entity::EntryState::Synced);
      EXPECT_EQ(Local(rel)->State, entity::EntryState::Synced);
      EXPECT_EQ(Local(rel)->RemoteFileID, "F-" + rel);
    }
  }
}

// A kill between a finished transfer's two record commits can leave the
// cloud record without the local one. After the restart the file is a local
// create under a name the cloud record holds: with the same bytes nothing is
// sent and the two records are linked again.
TEST_F(UploadHandlerTest, CreateUnderACloudRecordOfTheSameBytesLinksWithoutAnUpload) {
  struct Case {
    const char* name;
    std::string onDisk;
    bool sent;
  };
  const std::string cloudText = "cloud bytes";
  const Case cases[] = {
      {"the cloud record's bytes", cloudText, false},
      {"other bytes", "local bytes", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "k" + std::to_string(n++) + ".txt";
    WriteFile(rel, c.onDisk);
    AddRemoteHolding(rel, "K-" + rel, entity::EntryState::Synced, cloudText);
    AddLocal(rel, static_cast<std::int64_t>(c.onDisk.size()), entity::EntryState::WaitToUpload, {3, 3});
    vesk_->heads["K-" + rel] = CloudFile{"drive", "cloud-root", "K-" + rel, rel, "rev-K", "file", "", "", 0};
    const std::size_t before = tasks_->Uploads().size();
    auto op = Op(OperationAction::Create, rel);
    op->Size = static_cast<std::int64_t>(c.onDisk.size());
    Run(op);
    EXPECT_EQ(tasks_->Uploads().size() - before, c.sent ? 1u : 0u);
    if (c.onDisk == cloudText) {
      EXPECT_EQ(Local(rel)->State, entity::EntryState::Synced);
      EXPECT_EQ(Local(rel)->RemoteFileID, "K-" + rel);
    } else {
      // Other bytes under a record never linked: both kept, nothing sent.
      EXPECT_EQ(Local(rel), nullptr);
    }
  }
}

TEST_F(UploadHandlerTest, NoOpWritesNoHistoryEvenWhenRefused) {
  AddRemote("f.txt", "F1", false, entity::EntryState::WaitToUpload);
  Run(Op(OperationAction::NoOp, "f.txt"));
  EXPECT_EQ(Remote("f.txt")->State, entity::EntryState::Synced);
  Run(Op(OperationAction::NoOp, "missing.txt"));
  EXPECT_TRUE(history_->Rows().empty());
  EXPECT_TRUE(retry_->Events().empty());
}

TEST_F(UploadHandlerTest, MissingLocalItemIsReturnedUnchanged) {
  auto r = handler_->DoCreateOp(ctx_, Op(OperationAction::Create, "gone.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::IsNotExistError(r.error()));
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
