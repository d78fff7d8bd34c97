#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_test_fixture.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace veskerror = vesk::veskerror;

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using syncoperation::OperationAction;
using Calls = std::vector<std::string>;
using handlertest::UploadHandlerTest;

TEST_F(UploadHandlerTest, RegistersItsCallbackUntilStop) {
  EXPECT_EQ(tasks_->CallbackCount(), 1u);
  handler_->Stop();
  EXPECT_EQ(tasks_->CallbackCount(), 0u);
}

TEST_F(UploadHandlerTest, FolderCreateMakesMissingAncestorsTopDown) {
  stdfs::create_directories(P("a/b/c"));
  AddLocal("a", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  AddLocal("a/b/c", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  settings_->meta = "m1";
  settings_->tags = R"([{"key":"k","value":"v"}])";
  Run(Op(OperationAction::Create, "a/b/c", true));
  EXPECT_EQ(vesk_->Calls()[0], "CreateDir cloud-root a");
  ASSERT_NE(Remote("a"), nullptr);
  ASSERT_NE(Remote("a/b"), nullptr);
  ASSERT_NE(Remote("a/b/c"), nullptr);
  EXPECT_EQ(Remote("a/b")->ParentID, Remote("a")->ID);
  EXPECT_EQ(Remote("a/b/c")->ParentID, Remote("a/b")->ID);
  EXPECT_EQ(Remote("a/b/c")->Source, entity::EntrySource::FromOperation);
  // The existing local entry learns its cloud id.
  EXPECT_EQ(Local("a")->RemoteFileID, Remote("a")->ID);
  EXPECT_EQ(Local("a")->State, entity::EntryState::Synced);
  for (const auto& o : vesk_->DirOptions()) {
    EXPECT_TRUE(o.HasUserMeta);
    EXPECT_EQ(o.UserMeta, "m1");
    ASSERT_EQ(o.UserTags.size(), 1u);
    EXPECT_EQ(o.UserTags[0].first, "k");
  }
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Error, "");
  EXPECT_EQ(history_->Rows()[0].CloudFileID, Remote("a/b/c")->ID);
  EXPECT_EQ(Local("a/b/c")->RemoteFileID, Remote("a/b/c")->ID);
}

TEST_F(UploadHandlerTest, UnreadableTagsLeaveFoldersUntaggedButTasksKeepTheText) {
  stdfs::create_directories(P("d"));
  AddLocal("d", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  settings_->tags = "not json";
  Run(Op(OperationAction::Create, "d", true));
  ASSERT_EQ(vesk_->DirOptions().size(), 1u);
  EXPECT_FALSE(vesk_->DirOptions()[0].HasUserTags);
  EXPECT_TRUE(Logged("UnmarshalUserTagsErr"));
  WriteFile("f.txt", "12345");
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 5;
  Run(op);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].UserTags, "not json");
}

TEST_F(UploadHandlerTest, AnswerWithoutFileIDFailsTheOperationInsteadOfCrashing) {
  stdfs::create_directories(P("d"));
  vesk_->createDirAnswer = CreatedDir{"drive", "cloud-root", "", "d", "r", "folder", false};
  auto r = handler_->DoCreateOp(ctx_, Op(OperationAction::Create, "d", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrCreateRemoteDirFailed));
  EXPECT_EQ(Remote("d"), nullptr);
}

// A cloud folder the engine knows under another name, renamed onto the name
// of a new local folder with its report not in yet, is not that folder's
// twin: linked to it, two local folders would hold one cloud id. The new
// folder steps aside as it does for a cloud file; an unknown cloud folder of
// the name is still taken as its twin.
TEST_F(UploadHandlerTest, FolderNameTakenByAKnownCloudFolderStepsAside) {
  AddRemote("f", "DIR-F", true);
  stdfs::create_directories(P("f"));
  AddLocal("f", 0, entity::EntryState::Synced, {1, 1}, true);
  stdfs::create_directories(P("d"));
  AddLocal("d", 0, entity::EntryState::WaitToUpload, {1, 2}, true);
  vesk_->createDirAnswer = CreatedDir{"drive", "cloud-root", "DIR-F", "d", "r", "folder", true};
  Run(Op(OperationAction::Create, "d", true));
  EXPECT_FALSE(stdfs::exists(P("d")));
  EXPECT_TRUE(stdfs::is_directory(P(fs::AutoRenameLocalFile("d"))));
  EXPECT_EQ(Remote("d"), nullptr);
  ASSERT_NE(Remote("f"), nullptr);
  EXPECT_EQ(Remote("f")->ID, "DIR-F");
  EXPECT_TRUE(Logged("NameTakenByAMovedCloudFolder"));

  stdfs::create_directories(P("e"));
  AddLocal("e", 0, entity::EntryState::WaitToUpload, {1, 3}, true);
  vesk_->createDirAnswer = CreatedDir{"drive", "cloud-root", "DIR-E", "e", "r", "folder", true};
  Run(Op(OperationAction::Create, "e", true));
  EXPECT_TRUE(stdfs::is_directory(P("e")));
  ASSERT_NE(Remote("e"), nullptr);
  EXPECT_EQ(Remote("e")->ID, "DIR-E");
  EXPECT_EQ(Local("e")->RemoteFileID, "DIR-E");
}

// A new local folder whose report is not in yet, over a cloud folder at its
// path (one the cloud moved or renamed onto the name): what goes up inside
// it waits for the folder's own create instead of going into that folder.
TEST_F(UploadHandlerTest, ItemInAFolderNotReportedYetWaitsForTheFoldersCreate) {
  AddRemote("n", "DIR-D", true);
  stdfs::create_directories(P("n"));
  WriteFile("n/y", "y");
  auto op = Op(OperationAction::Create, "n/y");
  op->Size = 1;
  auto r = handler_->DoCreateOp(ctx_, op);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrOtherSideChangePending)) << r.error().Text();
  EXPECT_TRUE(tasks_->Uploads().empty());

  AddLocal("n", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  Run(op);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
}

TEST_F(UploadHandlerTest, FolderNameTakenByCloudFileStepsAside) {
  stdfs::create_directories(P("d"));
  vesk_->createDirAnswer = CreatedDir{"drive", "cloud-root", "file-9", "d", "r", "file", true};
  Run(Op(OperationAction::Create, "d", true));
  EXPECT_FALSE(stdfs::exists(P("d")));
  EXPECT_TRUE(stdfs::is_directory(P(fs::AutoRenameLocalFile("d"))));
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].CloudFileID, "file-9");
  EXPECT_EQ(history_->Rows()[0].Error, "");
}

TEST_F(UploadHandlerTest, VanishedChainIsRebuiltFromItsHighestMissingLevel) {
  stdfs::create_directories(P("a/b/c"));
  AddRemote("a", "A", true);
  AddRemote("a/b", "B", true);
  AddLocal("a", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("a/b", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("a/b/c", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  vesk_->createDirFailures = {veskerror::ErrNotFound};
  vesk_->gone = {"B"};
  auto r = handler_->DoCreateOp(ctx_, Op(OperationAction::Create, "a/b/c", true));
  ASSERT_TRUE(r) << r.error().Text();
  const Calls calls = vesk_->Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "CreateDir B c");
  EXPECT_EQ(calls[1], "BatchGetFile B A cloud-root");
  EXPECT_EQ(calls[2], "CreateDir A b");
  EXPECT_EQ(Remote("a")->ID, "A");
  EXPECT_NE(Remote("a/b")->ID, "B");
  EXPECT_EQ(calls[3], "CreateDir " + Remote("a/b")->ID + " c");
}

TEST_F(UploadHandlerTest, ChainWithNothingReportedMissingIsRecreatedBelowTheTop) {
  stdfs::create_directories(P("a/b/c"));
  AddRemote("a", "A", true);
  AddRemote("a/b", "B", true);
  AddLocal("a", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("a/b", 0, entity::EntryState::Synced, {1, 1}, true);
  AddLocal("a/b/c", 0, entity::EntryState::WaitToUpload, {1, 1}, true);
  vesk_->createDirFailures = {veskerror::ErrNotFound};
  ASSERT_TRUE(handler_->DoCreateOp(ctx_, Op(OperationAction::Create, "a/b/c", true)));
  const Calls calls = vesk_->Calls();
  EXPECT_EQ(calls[2], "CreateDir cloud-root a");
  EXPECT_EQ(calls[3].rfind("CreateDir " + Remote("a")->ID + " b", 0), 0u);
}

TEST_F(UploadHandlerTest, RebuildWithOnlyTheRootKnownFails) {
  stdfs::create_directories(P("d"));
  vesk_->createDirFailures = {veskerror::ErrNotFound};
  auto r = handler_->DoCreateOp(ctx_, Op(OperationAction::Create, "d", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrRootNotExist));
}

TEST_F(UploadHandlerTest, CreateOverTheCloudFileItWasSyncedWithIsANewRevision) {
  WriteFile("f.txt", "abc");
  AddRemote("f.txt", "F1");
  AddLocal("f.txt", 3, entity::EntryState::WaitToUpload);
  Link("f.txt", "F1");
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 3;
  Run(op);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  const auto t = tasks_->Uploads()[0];
  EXPECT_EQ(t.CloudFileID, "F1");
  EXPECT_EQ(t.CheckNameMode, "overwrite");
  EXPECT_EQ(op->Action, OperationAction::Modify);
  EXPECT_TRUE(history_->Rows().empty());  // recorded when the transfer ends
}

// Another device's file, or one renamed onto the name, holds it in the
// cloud: both are kept, never the local bytes sent as its new revision.
TEST_F(UploadHandlerTest, CreateOverAnotherCloudFileKeepsBoth) {
  WriteFile("f.txt", "local bytes");
  AddRemoteHolding("f.txt", "F1", entity::EntryState::Synced, "cloud bytes");
  AddLocal("f.txt", 11, entity::EntryState::WaitToUpload);
  vesk_->heads["F1"] = CloudFile{"drive", "cloud-root", "F1", "f.txt", "rev-F1", "file", "", "", 11};
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 11;
  Run(op);
  EXPECT_TRUE(tasks_->Uploads().empty());
  EXPECT_FALSE(stdfs::exists(P("f.txt")));
  std::ifstream aside(P(fs::AutoRenameLocalFile("f.txt")));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "local bytes");
  // Its record goes: the watcher's report of the rename is a new file.
  EXPECT_EQ(Local("f.txt"), nullptr);
  // The cloud's file comes down to the freed name.
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].CloudFileID, "F1");
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("f.txt"));
  EXPECT_EQ(tasks_->Created()[0].CloudRevisionID, "rev-F1");
}

// A new file made where the file synced with the cloud's one was deleted
// this turn (the delete took the record; the create carries its link):
// the bytes go up as that cloud file's next revision. A link to another
// cloud file or to an older revision replaces nothing: both are kept.
TEST_F(UploadHandlerTest, CreateOverTheCloudFileItReplacedIsANewRevision) {
  struct Case {
    const char* name;
    bool sameFile;      // the link names the cloud file at the path
    bool sameRevision;  // and the revision its record holds
    bool replaces;
  };
  const Case cases[] = {
      {"the file synced there", true, true, true},
      {"an older revision of it", true, false, false},
      {"another cloud file", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "g" + std::to_string(n++) + ".txt";
    const std::string id = "G" + rel;
    WriteFile(rel, "local bytes");
    AddRemoteHolding(rel, id, entity::EntryState::Synced, "cloud bytes");
    AddLocal(rel, 11, entity::EntryState::WaitToUpload);
    vesk_->heads[id] = CloudFile{"drive", "cloud-root", id, rel, "rev-" + id, "file", "", "", 11};
    const std::size_t before = tasks_->Uploads().size();
    auto op = Op(OperationAction::Create, rel);
    op->Size = 11;
    op->SyncFromFileID = c.sameFile ? id : "other";
    op->RevisionID = c.sameRevision ? "rev-" + id : "rev-old";
    Run(op);
    EXPECT_EQ(stdfs::exists(P(fs::AutoRenameLocalFile(rel))), !c.replaces);
    ASSERT_EQ(tasks_->Uploads().size() - before, c.replaces ? 1u : 0u);
    if (!c.replaces) continue;
    EXPECT_EQ(tasks_->Uploads().back().CloudFileID, id);
    EXPECT_EQ(tasks_->Uploads().back().LastRevisionID, "rev-" + id);
  }
}

// The record lags behind the cloud: a rename of this turn moved the file
// on, and the name is free for the new file.
TEST_F(UploadHandlerTest, CreateUnderARecordTheCloudMovedOnUploadsTheFile) {
  WriteFile("f.txt", "local bytes");
  AddRemoteHolding("f.txt", "F1", entity::EntryState::Synced, "cloud bytes");
  AddLocal("f.txt", 11, entity::EntryState::WaitToUpload);
  vesk_->heads["F1"] = CloudFile{"drive", "cloud-root", "F1", "f(cloud-0a1b2c3d).txt", "rev-F1", "file", "", "", 11};
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 11;
  Run(op);
  EXPECT_TRUE(stdfs::exists(P("f.txt")));
  EXPECT_TRUE(tasks_->Created().empty());
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].CheckNameMode, "refuse");
}

// The record that lags behind follows its file to the name the cloud gave
// it, in its own folder also when the file moved on to another since (the
// feed's report of the move carries it from there). Left at the name, the
// new file's record would take its place, and the cloud's later reports of
// that file (its rename, its move, its delete) would find no record and
// leave the local copy of it behind.
TEST_F(UploadHandlerTest, CreateUnderARecordTheCloudMovedOnTakesTheRecordAlong) {
  struct Case {
    const char* what;
    std::string name;    // the file's name in the cloud now
    std::string parent;  // its folder in the cloud now
    const char* heldBy;  // another record already at that name
    bool follows;
  };
  const std::vector<Case> cases = {
      {"renamed in its folder", "f1(cloud-0a1b2c3d).txt", "cloud-root", nullptr, true},
      {"renamed onto a name another record holds", "f2(cloud-0a1b2c3d).txt", "cloud-root", "G2", false},
      {"renamed, then moved to another folder", "moved.txt", "elsewhere", nullptr, true},
      {"moved to another folder under its name", "f4.txt", "elsewhere", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "f" + std::to_string(++n) + ".txt";
    const std::string id = "F" + std::to_string(n);
    WriteFile(rel, "local bytes");
    AddRemoteHolding(rel, id, entity::EntryState::Synced, "cloud bytes");
    if (c.heldBy) AddRemote(c.name, c.heldBy);
    AddLocal(rel, 11, entity::EntryState::WaitToUpload);
    vesk_->heads[id] = CloudFile{"drive", c.parent, id, c.name, "rev-" + id, "file", "", "", 11};
    auto op = Op(OperationAction::Create, rel);
    op->Size = 11;
    const std::size_t before = tasks_->Uploads().size();
    Run(op);
    ASSERT_EQ(tasks_->Uploads().size() - before, 1u);
    EXPECT_TRUE(tasks_->Uploads().back().CloudFileID.empty());
    if (!c.follows) {
      ASSERT_NE(Remote(rel), nullptr);
      EXPECT_EQ(Remote(rel)->ID, id);
      if (c.heldBy) {
        EXPECT_EQ(Remote(c.name)->ID, c.heldBy);
      }
      continue;
    }
    EXPECT_EQ(Remote(rel), nullptr);
    ASSERT_NE(Remote(c.name), nullptr);
    EXPECT_EQ(Remote(c.name)->ID, id);
    EXPECT_EQ(Remote(c.name)->State, entity::EntryState::Synced);
  }
}

TEST_F(UploadHandlerTest, NewFileUploadsRefuseATakenName) {
  WriteFile("n.txt", "abc");
  auto op = Op(OperationAction::Create, "n.txt");
  op->Size = 3;
  Run(op);
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].CheckNameMode, "refuse");
  EXPECT_TRUE(tasks_->Uploads()[0].CloudFileID.empty());
}

// An edit goes up only over the revision it was synced with: a cloud edit
// made since (not reported yet) stays, and the local edit is kept beside it.
TEST_F(UploadHandlerTest, ModifyOverACloudEditMadeSinceTheSyncKeepsBoth) {
  struct Case {
    const char* name;
    std::string headRevision, headHash;
    bool kept;
    std::string replaces;  // the revision the upload may go on top of
  };
  const Case cases[] = {
      {"the synced revision", "rev-M", "", false, "rev-M"},
      {"a revision of the same bytes", "rev-other", "HASH-M", false, "rev-other"},
      {"another device's edit", "rev-other", "HASH-OTHER", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "m" + std::to_string(n++) + ".txt";
    WriteFile(rel, "edited");
    AddRemote(rel, "M" + rel);
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    rec->RevisionID = "rev-M";
    rec->Hash = "HASH-M";
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), rec));
    AddLocal(rel, 6, entity::EntryState::WaitToUpload);
    Link(rel, "M" + rel);
    vesk_->heads["M" + rel] =
        CloudFile{"drive", "cloud-root", "M" + rel, rel, c.headRevision, "file", "", c.headHash, 9};
    const std::size_t before = tasks_->Uploads().size();
    auto op = Op(OperationAction::Modify, rel);
    op->Size = 6;
    Run(op);
    EXPECT_EQ(tasks_->Uploads().size() - before, c.kept ? 0u : 1u);
    EXPECT_EQ(stdfs::exists(P(rel)), !c.kept);
    EXPECT_EQ(stdfs::exists(P(fs::AutoRenameLocalFile(rel))), c.kept);
    if (!c.kept && tasks_->Uploads().size() > before) {
      EXPECT_EQ(tasks_->Uploads().back().LastRevisionID, c.replaces);
    }
  }
}

// The service refuses a new revision once the file holds another revision
// than the one the upload names, which closes the gap between the check
// above and the upload's end. The revision named is the one the local bytes
// were made on, never one the engine has not synced. Where a cloud edit is
// on its way down and no such revision is known, the edit steps aside and
// goes up beside the cloud's.
TEST_F(UploadHandlerTest, ANewRevisionNamesTheRevisionItWasMadeOn) {
  struct Case {
    const char* name;
    entity::EntryState state;   // of the cloud record
    std::string localRevision;  // the local entry's, when linked
    bool localReplacesCloud;
    std::string want;
    bool kept = false;  // stepped aside: nothing sent over the cloud file
  };
  const Case cases[] = {
      {"synced", entity::EntryState::Synced, "rev-L", false, "rev-R"},
      {"a cloud edit reported, not down yet", entity::EntryState::Downloading, "rev-L", false, "rev-L"},
      {"this engine's upload in flight", entity::EntryState::Uploading, "rev-L", false, "rev-L"},
      {"a new file's first upload in flight", entity::EntryState::Uploading, "", false, ""},
      {"a backup replaces whatever the cloud holds", entity::EntryState::Synced, "rev-L", true, ""},
      // Recorded anew (a scan after its folder moved): sent naming nothing,
      // it would replace the cloud's edit.
      {"a cloud edit waiting to come down, no revision known", entity::EntryState::WaitToDownload, "", false, "", true},
      {"a cloud edit coming down, no revision known", entity::EntryState::Downloading, "", false, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "r" + std::to_string(n++) + ".txt";
    WriteFile(rel, "edited");
    AddRemote(rel, "R" + rel, false, c.state, c.state == entity::EntryState::Uploading ? "u-up" : "");
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    rec->RevisionID = "rev-R";
    rec->Hash = "HASH-R";
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), rec));
    AddLocal(rel, 6, entity::EntryState::WaitToUpload);
    Link(rel, "R" + rel);
    auto l = Local(rel)->Clone();
    l->RemoteRevisionID = c.localRevision;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), l));
    vesk_->heads["R" + rel] = CloudFile{"drive", "cloud-root", "R" + rel, rel, "rev-R", "file", "", "HASH-R", 9};
    handler_->SetLocalReplacesCloud(c.localReplacesCloud);
    const std::size_t before = tasks_->Uploads().size();
    auto op = Op(OperationAction::Modify, rel);
    op->Size = 6;
    Run(op);
    EXPECT_EQ(stdfs::exists(P(fs::AutoRenameLocalFile(rel))), c.kept);
    if (c.kept) {
      const bool sentOver = tasks_->Uploads().size() > before && tasks_->Uploads().back().CloudFileID == "R" + rel;
      EXPECT_FALSE(sentOver) << "the cloud's edit was replaced";
      std::ifstream aside(P(fs::AutoRenameLocalFile(rel)));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "edited");
      continue;
    }
    ASSERT_EQ(tasks_->Uploads().size(), before + 1);
    EXPECT_EQ(tasks_->Uploads().back().CloudFileID, "R" + rel);
    EXPECT_EQ(tasks_->Uploads().back().LastRevisionID, c.want);
  }
}

// The cloud renamed or moved the file after its record, its report not in
// yet: a revision sent by the record's name would make a second file there.
// The edit waits (a retry) for the move to come down; an unmoved file goes.
TEST_F(UploadHandlerTest, ModifyOfAFileTheCloudMovedSinceItsRecordWaitsForTheMove) {
  struct Case {
    const char* name;
    std::string headName, headParent;
    bool waits;
  };
  const Case cases[] = {
      {"in place", "", "cloud-root", false},
      {"renamed", "renamed.txt", "cloud-root", true},
      {"moved", "", "another-folder", true},
      {"the answer names no folder", "", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "m" + std::to_string(n++) + ".txt";
    WriteFile(rel, "edited");
    AddRemote(rel, "M" + rel);
    ASSERT_EQ(Remote(rel)->ParentID, "cloud-root");
    AddLocal(rel, 6, entity::EntryState::WaitToUpload);
    Link(rel, "M" + rel);
    vesk_->heads["M" + rel] = CloudFile{
        "drive", c.headParent, "M" + rel, c.headName.empty() ? rel : c.headName, "rev-M" + rel, "file", "", "", 9};
    const std::size_t uploads = tasks_->Uploads().size();
    const std::size_t retries = retry_->Events().size();
    auto op = Op(OperationAction::Modify, rel);
    op->Size = 6;
    op->FileID = "ino-" + rel;
    Run(op);
    EXPECT_EQ(tasks_->Uploads().size() - uploads, c.waits ? 0u : 1u);
    ASSERT_EQ(retry_->Events().size() - retries, c.waits ? 1u : 0u);
    if (c.waits) {
      EXPECT_EQ(retry_->Events().back()->Path, P(rel));
      EXPECT_EQ(retry_->Events().back()->Action, fsevent::EventAction::Modify);
    }
    // Nothing set aside: the edit is this file's.
    EXPECT_TRUE(stdfs::exists(P(rel)));
    EXPECT_FALSE(stdfs::exists(P(fs::AutoRenameLocalFile(rel))));
  }
  EXPECT_TRUE(history_->Rows().empty());
}

// A folder that stepped aside this turn for a cloud file of its name took
// its items along: their creates, planned at the old place, go round again
// (to the new one) instead of failing for good. A file gone with no record
// elsewhere still fails.
TEST_F(UploadHandlerTest, CreateOfAnItemWhoseFolderSteppedAsideGoesRoundAgain) {
  stdfs::create_directories(P("x(vm)"));
  WriteFile("x(vm)/in", "L");
  AddLocal("x(vm)", 0, entity::EntryState::Uploading, {1, 1}, true);
  AddLocal("x(vm)/in", 1, entity::EntryState::Uploading);
  auto op = Op(OperationAction::Create, "x/in");
  op->FileID = "ino-x(vm)/in";
  op->Size = 1;
  Run(op);
  EXPECT_TRUE(history_->Rows().empty());
  ASSERT_EQ(retry_->Events().size(), 1u);
  EXPECT_TRUE(tasks_->Uploads().empty());

  // The folder's move not reported yet: it is still recorded, but gone.
  AddLocal("z", 0, entity::EntryState::Uploading, {1, 1}, true);
  AddLocal("z/in", 1, entity::EntryState::Uploading);
  auto early = Op(OperationAction::Create, "z/in");
  early->FileID = "ino-z/in";
  early->Size = 1;
  Run(early);
  EXPECT_TRUE(history_->Rows().empty());
  EXPECT_EQ(retry_->Events().size(), 2u);

  auto lost = Op(OperationAction::Create, "y/in");
  lost->FileID = "ino-none";
  Run(lost);
  EXPECT_EQ(retry_->Events().size(), 2u);
  EXPECT_EQ(history_->Rows().size(), 1u);
}

// An edit planned at A/a whose folder was renamed to A2 before the op ran:
// no task is made for a path that holds nothing (it would fail and the edit
// would never go up); the edit goes round again, to where its record
// stands then, whether or not the folder's move was read yet.
TEST_F(UploadHandlerTest, EditOfAnItemWhoseFolderMovedGoesRoundAgain) {
  for (const bool moveRead : {false, true}) {
    SCOPED_TRACE(moveRead ? "the move read" : "the move not read yet");
    const std::string a = moveRead ? "A" : "B", a2 = a + "2";
    stdfs::create_directories(P(a2));
    WriteFile(a2 + "/a", "edit");
    AddLocal(moveRead ? a2 : a, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal((moveRead ? a2 : a) + "/a", 4, entity::EntryState::Uploading);
    AddRemote(a, "cloud-" + a, true);
    AddRemote(a + "/a", "cloud-" + a + "-a");
    auto op = Op(OperationAction::Modify, a + "/a");
    op->FileID = "ino-" + (moveRead ? a2 : a) + "/a";
    op->Size = 4;
    const auto retries = retry_->Events().size();
    Run(op);
    EXPECT_TRUE(tasks_->Uploads().empty());
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    EXPECT_EQ(retry_->Events().back()->Action, fsevent::EventAction::Modify);
  }
}

TEST_F(UploadHandlerTest, FileCreateChecksSizeAndName) {
  WriteFile("old.txt", "abcd");
  auto op = Op(OperationAction::Create, "old.txt");
  op->Name = "new.txt";
  op->Size = 4;
  ASSERT_TRUE(handler_->DoCreateOp(ctx_, op));
  EXPECT_TRUE(stdfs::exists(P("new.txt")));
  EXPECT_EQ(op->LocalPath, P("new.txt"));
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].CloudParentFileID, "cloud-root");
  EXPECT_EQ(tasks_->Uploads()[0].CloudFileName, "new.txt");

  auto changed = Op(OperationAction::Create, "new.txt");
  changed->Size = 99;
  auto r = handler_->DoCreateOp(ctx_, changed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrLocalFileSizeNotEqual));
}

// An item left under its cycle spare name (the cloud trashed it on its way
// round, the local edit wins) goes up under its own name, or beside it when
// that name is held on either side; the working name reaches neither tree.
TEST_F(UploadHandlerTest, AParkedItemGoesUpUnderARealName) {
  struct Case {
    std::string name;
    bool heldHere, heldInTheCloud;
  };
  for (const Case& c : {Case{"free", false, false}, Case{"here.txt", true, false}, Case{"cloud", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string want = c.heldHere || c.heldInTheCloud ? fs::AutoRenameLocalFile(c.name) : c.name;
    const std::string spare = fs::CycleSpareName(c.name, "f1234");
    WriteFile(spare, "edit");
    if (c.heldHere) WriteFile(c.name, "other");
    if (c.heldInTheCloud) AddRemote(c.name, "cloud-" + c.name);
    auto op = Op(OperationAction::Create, spare);
    op->Size = 4;
    const auto before = tasks_->Uploads().size();
    ASSERT_TRUE(handler_->DoCreateOp(ctx_, op));
    EXPECT_EQ(op->LocalPath, P(want));
    EXPECT_FALSE(stdfs::exists(P(spare)));
    ASSERT_EQ(tasks_->Uploads().size(), before + 1);
    EXPECT_EQ(tasks_->Uploads().back().CloudFileName, want);
    if (c.heldHere) {
      std::ifstream in(P(c.name), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "other");
    }
  }
  // Still on its way round (its cloud record stands at the spare name): the
  // cycle's own moves bring it to its place.
  const std::string spare = fs::CycleSpareName("round", "f5678");
  WriteFile(spare, "edit");
  AddRemote(spare, "cloud-round");
  auto op = Op(OperationAction::Create, spare);
  op->Size = 4;
  ASSERT_TRUE(handler_->DoCreateOp(ctx_, op));
  EXPECT_EQ(op->LocalPath, P(spare));
  EXPECT_TRUE(stdfs::exists(P(spare)));
}

TEST_F(UploadHandlerTest, NameThatLeavesTheFolderIsRefused) {
  WriteFile("a.txt", "x");
  for (const std::string name : {"../escaped.txt", "..", "sub/a.txt"}) {
    SCOPED_TRACE(name);
    auto op = Op(OperationAction::Create, "a.txt");
    op->Name = name;
    op->Size = 1;
    auto r = handler_->DoCreateOp(ctx_, op);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(oe::ErrSkipOperation));
    EXPECT_TRUE(stdfs::exists(P("a.txt")));
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "escaped.txt"));
}

TEST_F(UploadHandlerTest, SecondTaskForTheSameFileReplacesTheFirst) {
  WriteFile("f.txt", "abc");
  auto op = Op(OperationAction::Create, "f.txt");
  op->Size = 3;
  ASSERT_TRUE(handler_->DoCreateOp(ctx_, op));
  ASSERT_TRUE(handler_->DoCreateOp(ctx_, op));
  EXPECT_EQ(tasks_->Uploads().size(), 2u);
  ASSERT_EQ(tasks_->Cancelled().size(), 1u);
  EXPECT_EQ(tasks_->Cancelled()[0].second, tasks_->Uploads()[0].TaskID());
  // The first task may have made the cloud file already (an engine killed
  // before its id was kept): the second goes over it, never beside it.
  EXPECT_EQ(tasks_->Uploads()[0].CheckNameMode, "refuse");
  EXPECT_EQ(tasks_->Uploads()[1].CheckNameMode, "overwrite");
}

TEST_F(UploadHandlerTest, DeleteCancelsPendingUploadThenTrashes) {
  AddRemote("f.txt", "F1", false, entity::EntryState::Uploading, "u-task");
  auto op = Op(OperationAction::Delete, "f.txt");
  op->RevisionID = "rev-F1";
  Run(op);
  ASSERT_EQ(tasks_->Cancelled().size(), 1u);
  EXPECT_EQ(tasks_->Cancelled()[0].first, components::TransferAction::Upload);
  EXPECT_EQ(tasks_->Cancelled()[0].second, "u-task");
  EXPECT_EQ(vesk_->Calls(), (Calls{"Trash F1 check rev-F1"}));
  EXPECT_EQ(Remote("f.txt"), nullptr);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].CloudFileID, "F1");
}

// A local delete names the cloud item its file was synced with. Another
// cloud item at the path (one the cloud made there since, or one that took
// the name in a chain of renames) stays in the cloud with its record; the
// synced one at the path goes, with or without its id on the delete.
TEST_F(UploadHandlerTest, DeleteTrashesOnlyTheItemItWasSyncedWith) {
  struct Case {
    const char* name;
    std::string atPath, syncedWith;
    bool trashed;
  };
  const Case cases[] = {
      {"the synced item", "S1", "S1", true},
      {"no id named", "S2", "", true},
      {"another item at the path", "N3", "S3", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "g" + std::to_string(n++) + ".txt";
    AddRemote(rel, c.atPath);
    const auto before = vesk_->Calls().size();
    auto op = Op(OperationAction::Delete, rel);
    op->SyncFromFileID = c.syncedWith;
    op->RevisionID = "rev-" + c.atPath;
    auto r = handler_->DoDeleteOp(ctx_, op);
    ASSERT_TRUE(r) << r.error().Text();
    const Calls all = vesk_->Calls();
    const bool trashCalled = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                                         [](const std::string& call) { return call.starts_with("Trash"); });
    EXPECT_EQ(trashCalled, c.trashed);
    EXPECT_EQ(Remote(rel) == nullptr, c.trashed);
  }
}

// A local delete trashes only the revision the file was synced with: a
// cloud edit made since (its report not in yet) stays, and comes down. So
// does a file the cloud renamed since (a rename here over it while the cloud
// renamed it away): the cloud user keeps it under the new name.
TEST_F(UploadHandlerTest, DeleteLeavesACloudEditMadeSinceTheSync) {
  struct Case {
    const char* name;
    std::string headRevision, headHash;
    bool trashed;
    std::string renamedTo = "";
  };
  const Case cases[] = {
      {"the synced revision", "rev-D", "", true},
      {"a revision of the same bytes", "rev-other", "HASH-D", true},
      {"another device's edit", "rev-other", "HASH-OTHER", false},
      {"renamed in the cloud", "rev-D", "HASH-D", false, "z.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "d" + std::to_string(n++) + ".txt", id = "D" + rel;
    AddRemote(rel, id);
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    rec->RevisionID = "rev-D";
    rec->Hash = "HASH-D";
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), rec));
    vesk_->heads[id] = CloudFile{
        "drive", "cloud-root", id, c.renamedTo.empty() ? rel : c.renamedTo, c.headRevision, "file", "", c.headHash, 9};
    Run(Op(OperationAction::Delete, rel));
    const auto calls = vesk_->Calls();
    const bool trashCalled = std::any_of(calls.begin(), calls.end(),
                                         [&](const std::string& call) { return call.rfind("Trash " + id, 0) == 0; });
    EXPECT_EQ(trashCalled, c.trashed);
    EXPECT_EQ(Remote(rel) == nullptr, c.trashed);
  }
}

// What this engine sends to the recycle bin is remembered with its last
// cloud time, so that a late report of it is known stale; a trash the cloud
// refused is not.
TEST_F(UploadHandlerTest, TrashedItemsAreRememberedAsDeletedHere) {
  for (const char* rel : {"gone.txt", "kept.txt"}) {
    AddRemote(rel, rel);
    auto e = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    e->RemoteModify = 500;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), e));
  }
  Run(Op(OperationAction::Delete, "gone.txt"));
  EXPECT_TRUE(deleted_->Covers("gone.txt", 500));
  EXPECT_FALSE(deleted_->Covers("gone.txt", 501));
  vesk_->failTrash = veskerror::ErrForbidden;
  Run(Op(OperationAction::Delete, "kept.txt"));
  EXPECT_FALSE(deleted_->Covers("kept.txt", 0));
}

// An edit can land between that look and the trash: the trash names the
// synced revision and the cloud refuses it. Another device's bytes stay to
// come down; the same bytes under a newer revision still go.
TEST_F(UploadHandlerTest, TrashRefusedForANewerRevision) {
  struct Case {
    const char* name;
    std::string newHash;
    bool trashed;
    // A delete reported before the local record knew its cloud revision
    // (a cloud rename still settling) names none: the synced one still
    // guards the trash.
    std::string opRevision = "rev-D";
  };
  const Case cases[] = {
      {"another device's edit", "HASH-OTHER", false},
      {"the same bytes again", "HASH-D", true},
      {"another device's edit, the delete naming no revision", "HASH-OTHER", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "t" + std::to_string(n++) + ".txt", id = "T" + rel;
    AddRemote(rel, id);
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    rec->RevisionID = "rev-D";
    rec->Hash = "HASH-D";
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), rec));
    vesk_->heads[id] = CloudFile{"drive", "cloud-root", id, rel, "rev-D", "file", "", "HASH-D", 9};
    vesk_->editBeforeTrash[id] = CloudFile{"drive", "cloud-root", id, rel, "rev-new", "file", "", c.newHash, 9};
    auto op = Op(OperationAction::Delete, rel);
    op->RevisionID = c.opRevision;
    auto r = handler_->DoDeleteOp(ctx_, op);
    ASSERT_TRUE(r) << r.error().Text();
    const auto calls = vesk_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Trash " + id + " check rev-D"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Trash " + id + " check rev-new"), c.trashed ? 1 : 0);
    EXPECT_EQ(Remote(rel) == nullptr, c.trashed);
  }
}

// A folder parked under its working name in a chain of renames, that step
// gone up, then found gone: its delete comes at its own name, which the
// folder that took the name holds in the cloud by now. The parked cloud
// folder goes; the other stays.
TEST_F(UploadHandlerTest, ADeleteAtAParkedFoldersOwnNameTrashesTheParkedFolder) {
  AddRemote("e", "TOOK", true);
  AddRemote("e/fc", "FC");
  AddRemote("e.~cycle-77", "PARKED", true);
  auto op = Op(OperationAction::Delete, "e", true);
  op->FileID = "77";
  op->SyncFromFileID = "PARKED";
  Run(op);
  const auto calls = vesk_->Calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("Trash PARKED"); }), 1)
      << testing::PrintToString(calls);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("Trash TOOK"); }),
            0)
      << testing::PrintToString(calls);
  EXPECT_EQ(Remote("e.~cycle-77"), nullptr);
  ASSERT_NE(Remote("e"), nullptr);
  EXPECT_EQ(Remote("e")->ID, "TOOK");
  EXPECT_NE(Remote("e/fc"), nullptr);
}

TEST_F(UploadHandlerTest, DeleteCases) {
  // Nothing in the cloud: success without a call, still recorded.
  Run(Op(OperationAction::Delete, "none.txt"));
  EXPECT_TRUE(vesk_->Calls().empty());
  EXPECT_EQ(history_->Rows().size(), 1u);
  // Kinds differ: skipped, the cloud item stays.
  AddRemote("d", "D", true);
  auto r = handler_->DoDeleteOp(ctx_, Op(OperationAction::Delete, "d"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrSkipOperation));
  EXPECT_NE(Remote("d"), nullptr);
  // A refused trash keeps the entry.
  vesk_->failTrash = veskerror::ErrForbidden;
  r = handler_->DoDeleteOp(ctx_, Op(OperationAction::Delete, "d", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrTrashRemoteFileFailed));
  EXPECT_NE(Remote("d"), nullptr);
}

// A folder deleted here whose trash the cloud refuses (another device put
// an item in it meanwhile) comes back here as the cloud's folder, with its
// record, so that the item comes down into it and a later cloud rename of
// the folder carries both; made bare by that download, it would be a new
// folder of the old name. Where the name holds something else now, the
// refusal stands and nothing is made.
TEST_F(UploadHandlerTest, AFolderWhoseTrashTheCloudRefusedComesBackWithItsRecord) {
  // The folder above, still here and synced with the cloud's.
  auto keepAbove = [this] {
    stdfs::create_directories(P("p"));
    auto e = std::make_shared<entity::LocalSnapshotEntry>();
    e->ID = std::to_string(fs::Lstat(P("p"))->Inode);
    e->Name = "p";
    e->RemoteFileID = "P";
    e->Type = entity::EntryType::Dir;
    e->State = entity::EntryState::Synced;
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, root_, e));
  };
  struct Case {
    const char* name;
    std::function<void()> here;  // what the paths hold when the trash is refused
    bool back;
  };
  const Case cases[] = {
      {"gone, the folder above it too", [] {}, true},
      {"gone, the folder above it still here", keepAbove, true},
      {"made bare by a download into it",
       [&] {
         keepAbove();
         stdfs::create_directories(P("p/f"));
       },
       true},
      {"a file took the name",
       [&] {
         keepAbove();
         WriteFile("p/f", "new");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("p"));
    (void)local_->DeleteFileByPath(ctx_, P("p"));
    (void)remote_->DeleteFileByPath(ctx_, P("p"));
    AddRemote("p", "P", true);
    AddRemote("p/f", "F", true);
    c.here();
    vesk_->heads["F"] = CloudFile{"drive", "", "F", "f", "rev-F", "folder", "", "", 0};
    vesk_->failTrash = veskerror::ErrNotEmpty;
    auto r = handler_->DoDeleteOp(ctx_, Op(OperationAction::Delete, "p/f", true));
    EXPECT_EQ(vesk_->Calls().back(), "Trash F check rev-F");
    ASSERT_NE(Remote("p/f"), nullptr) << "the cloud kept it";
    if (!c.back) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(oe::ErrTrashRemoteFileFailed));
      EXPECT_TRUE(stdfs::is_regular_file(P("p/f")));
      EXPECT_EQ(Local("p/f"), nullptr);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& [rel, id] : {std::pair<std::string, std::string>{"p", "P"}, {"p/f", "F"}}) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(stdfs::is_directory(P(rel)));
      auto le = Local(rel);
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->RemoteFileID, id);
      EXPECT_EQ(le->ID, std::to_string(fs::Lstat(P(rel))->Inode));
      EXPECT_EQ(le->State, entity::EntryState::Synced);
    }
    // The folder above, whose trash the cloud refuses in turn when it was
    // deleted too, is back already.
    vesk_->heads["P"] = CloudFile{"drive", "", "P", "p", "rev-P", "folder", "", "", 0};
    auto up = handler_->DoDeleteOp(ctx_, Op(OperationAction::Delete, "p", true));
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(Local("p")->RemoteFileID, "P");
    EXPECT_NE(Remote("p"), nullptr);
  }
  vesk_->failTrash = {};
}

// A folder deleted here whose trash the cloud refused comes back with what
// the cloud records still hold in it (items whose delete the cloud kept):
// folders made and linked, files fetched, each once. An item whose report
// is still to come down (not synced yet) is left to its own download, and
// a folder inside that came back first, with its own items, is not walked
// again by the refusal of the folder above it.
TEST_F(UploadHandlerTest, AFolderTheCloudKeptComesBackWithWhatItHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // the folders whose deletes run, in order
    std::function<void()> here;        // what stands on disk before
  };
  const Case cases[] = {
      {"the folder refused", {"p"}, [] {}},
      {"the folder inside refused first", {"p/sub", "p"}, [] {}},
      {"the folder inside made bare by a download into it", {"p"}, [this] { stdfs::create_directories(P("p/sub")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("p"));
    (void)local_->DeleteFileByPath(ctx_, P("p"));
    (void)remote_->DeleteFileByPath(ctx_, P("p"));
    AddRemote("p", "P", true);
    AddRemote("p/x.txt", "X");
    AddRemote("p/sub", "SUB", true);
    AddRemote("p/sub/y.txt", "Y");
    AddRemote("p/new.txt", "NEW", false, entity::EntryState::Downloading);
    c.here();
    vesk_->heads["P"] = CloudFile{"drive", "", "P", "p", "rev-P", "folder", "", "", 0};
    vesk_->heads["SUB"] = CloudFile{"drive", "", "SUB", "sub", "rev-SUB", "folder", "", "", 0};
    vesk_->failTrash = veskerror::ErrNotEmpty;
    const auto before = tasks_->Created().size();
    for (const auto& rel : c.refused) {
      auto r = handler_->DoDeleteOp(ctx_, Op(OperationAction::Delete, rel, true));
      ASSERT_TRUE(r) << rel << ": " << r.error().Text();
    }
    for (const auto& [rel, id] : {std::pair<std::string, std::string>{"p", "P"}, {"p/sub", "SUB"}}) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(stdfs::is_directory(P(rel)));
      auto le = Local(rel);
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->RemoteFileID, id);
      EXPECT_EQ(le->ID, std::to_string(fs::Lstat(P(rel))->Inode));
    }
    std::vector<std::string> fetched;
    const auto created = tasks_->Created();
    for (auto i = before; i < created.size(); ++i) {
      fetched.push_back(created[i].LocalPath + " " + created[i].CloudFileID + " " + created[i].CloudRevisionID);
      EXPECT_EQ(created[i].CloudDriveID, "drive");
    }
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{P("p/sub/y.txt") + " Y rev-Y", P("p/x.txt") + " X rev-X"}));
  }
  vesk_->failTrash = {};
}

// A turn planned while an rm -rf of the mapping's folder was still under
// way (or before the watcher reported a restore over it) holds changes of
// the items gone so far. By the time the handler runs them the root itself
// may be gone or replaced: then they are that removal, not a user's
// changes, and none reaches the cloud; the engine stops for its root.
TEST_F(UploadHandlerTest, ChangesAfterTheRootWentAwayStopInsteadOfReachingTheCloud) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    OperationAction action;
    bool sent;
  };
  auto removed = [](const std::string& root) { stdfs::remove_all(root); };
  auto remade = [](const std::string& root) {
    stdfs::remove_all(root);
    stdfs::create_directories(root);
  };
  auto moved = [](const std::string& root) { stdfs::rename(root, root + ".moved"); };
  const Case cases[] = {
      {"a delete, the root stands", [](const std::string&) {}, OperationAction::Delete, true},
      {"a delete, the root removed", removed, OperationAction::Delete, false},
      {"a delete, the root removed and made again", remade, OperationAction::Delete, false},
      {"a delete, the root moved away", moved, OperationAction::Delete, false},
      // A restore brings the renamed file back at its new name.
      {"a rename, the root restored over", remade, OperationAction::Rename, false},
      {"a rename, the root moved away and another put there", moved, OperationAction::Rename, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_ + ".moved");
    stdfs::create_directories(root_);
    HandlerParts parts = Parts();
    auto taken = fs::DirIdentity::Of(root_);
    ASSERT_TRUE(taken);
    parts.rootIdentity = *taken;
    std::vector<clienterror::Error> stops;
    UploadOperationHandler handler(parts, settings_);
    handler.Base().SetAbnormalStopCallback([&](const clienterror::Error& e) { stops.push_back(e); });
    const std::string rel = "f" + std::to_string(n++) + ".txt", id = "F" + rel;
    AddRemote(rel, id);
    auto op = Op(c.action, rel);
    if (c.action == OperationAction::Rename) {
      // The synced file, renamed: its local record already at the new name.
      op = Op(c.action, rel + ".new", false, rel);
      WriteFile(rel + ".new", "x");
      AddLocal(rel + ".new", 1);
      Link(rel + ".new", id);
    }
    c.change(root_);
    if (c.action == OperationAction::Rename) {
      stdfs::create_directories(root_);
      WriteFile(rel + ".new", "x");
    }
    const auto before = vesk_->Calls().size();
    handler.HandleOperation(op);
    const auto calls = vesk_->Calls();
    EXPECT_EQ(calls.size() > before, c.sent) << testing::PrintToString(calls);
    EXPECT_EQ(Remote(rel) == nullptr, c.sent) << "the cloud record stays with the cloud file";
    EXPECT_EQ(deleted_->Covers(id, 0), c.sent);
    EXPECT_EQ(stops.empty(), c.sent);
    for (const auto& e : stops) EXPECT_TRUE(e.Is(components::ErrLocalRootPathRemoved)) << e.Text();
  }
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
