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
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace veskerror = vesk::veskerror;

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using syncoperation::OperationAction;
using Calls = std::vector<std::string>;

class UploadHandlerTest : public handlertest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    handler_ = std::make_unique<UploadOperationHandler>(Parts(), settings_);
    handler_->Base().SetHistoryRepo(history_);
  }
  // Dispatches one operation as the handler thread would.
  void Run(const SyncOperationPtr& op) { handler_->HandleOperation(op); }
  // A cloud record at `rel` whose size and hash are those of `text`.
  void AddRemoteHolding(const std::string& rel, const std::string& id, entity::EntryState state,
                        const std::string& text) {
    AddRemote(rel, id, false, state);
    auto cloud = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    cloud->Size = static_cast<std::int64_t>(text.size());
    const std::string ref = P("") + "/../" + rel + ".ref";
    std::ofstream(ref, std::ios::binary) << text;
    cloud->Hash = *fs::GetSha1(ref);
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), cloud));
  }

  std::unique_ptr<UploadOperationHandler> handler_;
};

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
// were made on, never one the engine has not synced.
TEST_F(UploadHandlerTest, ANewRevisionNamesTheRevisionItWasMadeOn) {
  struct Case {
    const char* name;
    entity::EntryState state;   // of the cloud record
    std::string localRevision;  // the local entry's, when linked
    bool localReplacesCloud;
    std::string want;
  };
  const Case cases[] = {
      {"synced", entity::EntryState::Synced, "rev-L", false, "rev-R"},
      {"a cloud edit reported, not down yet", entity::EntryState::Downloading, "rev-L", false, "rev-L"},
      {"this engine's upload in flight", entity::EntryState::Uploading, "rev-L", false, "rev-L"},
      {"a new file's first upload in flight", entity::EntryState::Uploading, "", false, ""},
      {"a backup replaces whatever the cloud holds", entity::EntryState::Synced, "rev-L", true, ""},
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

  // The conflict name taken too: the rename fails as before, nothing moved.
  WriteFile("d.txt", "mine");
  AddRemote("c.txt", "F2");
  AddLocal("d.txt", 4, entity::EntryState::Synced);
  Link("d.txt", "F2");
  vesk_->takenNames = {"d.txt", fs::AutoRenameLocalFile("d.txt")};
  auto r = handler_->DoRenameOp(ctx_, Op(OperationAction::Rename, "d.txt", false, "c.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(oe::ErrRenameRemoteFileFailed));
  EXPECT_TRUE(stdfs::exists(P("d.txt")));
  ASSERT_NE(Remote("c.txt"), nullptr);
  EXPECT_EQ(Remote("c.txt")->ID, "F2");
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
// down. A local name taken meanwhile leaves the item where it is.
TEST_F(UploadHandlerTest, MoveTakesTheNameTheCloudGave) {
  struct Case {
    const char* name;
    bool localNameTaken;
  };
  const Case cases[] = {{"name free here", false}, {"name taken here too", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n), dir = "dir" + k, id = "F" + k, moved = dir + "/a.txt",
                      given = dir + "/a (1).txt";
    stdfs::create_directories(P(dir));
    WriteFile(moved, "x");
    if (c.localNameTaken) WriteFile(given, "other");
    AddRemote("a.txt", id);
    AddRemote(dir, "DIR" + k, true);
    AddLocal(dir, 0, entity::EntryState::Synced, {1, 1}, true);
    AddLocal(moved, 1, entity::EntryState::WaitToUpload);
    vesk_->getFileName = "a (1).txt";
    const auto before = history_->Rows().size();
    Run(Op(OperationAction::Move, moved, false, "a.txt"));
    EXPECT_EQ(vesk_->Calls().back(), "GetFile " + id);
    EXPECT_EQ(Remote("a.txt"), nullptr);
    ASSERT_NE(Remote(given), nullptr);
    EXPECT_EQ(Remote(given)->ID, id);
    const std::string at = c.localNameTaken ? moved : given;
    std::ifstream kept(P(at));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
    EXPECT_EQ(stdfs::exists(P(moved)), c.localNameTaken);
    ASSERT_NE(Local(at), nullptr);
    EXPECT_EQ(Local(at)->ID, "ino-" + moved);
    EXPECT_EQ(Local(at)->State, entity::EntryState::Synced);
    EXPECT_EQ(Local(moved) != nullptr, c.localNameTaken);
    ASSERT_EQ(history_->Rows().size(), before + 1);
    EXPECT_EQ(history_->Rows().back().Error, "");
  }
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
