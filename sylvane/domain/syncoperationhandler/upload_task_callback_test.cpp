#include "sylvane/domain/syncoperationhandler/upload_task_callback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"

#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace veskerror = vesk::veskerror;
SYLVANE_ERROR_CODE(ErrQueueFull);

using entity::EntryState;

class UploadCallbackTest : public handlertest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    handler_ = std::make_unique<UploadOperationHandler>(Parts(), settings_);
    handler_->Base().SetHistoryRepo(history_);
    handler_->Base().SetTransferCallback(
        [this](const std::string& path, const std::shared_ptr<entity::SnapshotEntry>& e, bool rapid) {
          heard_.push_back({path, e->GetState(), rapid});
        });
    cb_ = handler_->Callback();
  }

  TransferReport Task(std::int32_t state = kTaskCompleted) {
    TransferReport t;
    t.TaskID = "u-1";
    t.Action = 1;
    t.State = state;
    t.LocalPath = P("f.txt");
    t.CloudFileName = "f.txt";
    t.CloudFileID = "F1";
    t.CloudParentFileID = "cloud-root";
    t.CloudDriveID = "drive";
    t.CloudRevisionID = "rev-2";
    t.CloudModifyAt = runtime::Time::FromUnix(1'700'000'100);
    t.LocalModifyAt = runtime::Time::FromUnix(1'700'000'000);
    t.Size = 5;
    t.LocalSha1 = "SHA";
    t.SeqID = {3, 3};
    return t;
  }

  // A new f.txt ("hello") whose upload the cloud refused for the name
  // `holder` holds; the local record in `state`.
  TransferReport RefusedFor(const CloudFile& holder, EntryState state) {
    std::filesystem::remove(P(fs::AutoRenameLocalFile("f.txt")));
    WriteFile("f.txt", "hello");
    (void)local_->DeleteFileByPath(ctx_, P("f.txt"));
    (void)remote_->DeleteFileByPath(ctx_, P("f.txt"));
    AddLocal("f.txt", 5, state);
    vesk_->heads[holder.FileID] = holder;
    TransferReport t = Task();
    t.ExistedInCloud = true;
    t.CloudFileID = holder.FileID;
    t.CloudRevisionID.clear();
    return t;
  }

  // A local record of `name` in the root with the inode `inode`, 5 bytes.
  void AddLocalWithInode(const std::string& name, std::uint64_t inode) {
    auto e = std::make_shared<entity::LocalSnapshotEntry>();
    e->ID = std::to_string(inode);
    e->Name = name;
    e->Size = 5;
    e->Type = entity::EntryType::File;
    e->State = EntryState::Uploading;
    e->SeqID = {1, 1};
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, P(""), e));
  }

  struct Heard {
    std::string path;
    EntryState state;
    bool rapid;
  };
  std::vector<Heard> heard_;
  std::unique_ptr<UploadOperationHandler> handler_;
  std::shared_ptr<UploadTaskCallback> cb_;
};

TEST_F(UploadCallbackTest, FullUploadLeavesBothSidesSynced) {
  AddLocal("f.txt", 5, EntryState::WaitToUpload);
  TransferReport t = Task(2);
  cb_->OnTaskBegin(t);
  cb_->OnFileCreated(t);
  ASSERT_NE(Remote("f.txt"), nullptr);
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Uploading);
  EXPECT_EQ(Remote("f.txt")->TaskID, "u-1");
  t.State = kTaskCompleted;
  cb_->OnTaskComplete(t);
  auto r = Remote("f.txt");
  EXPECT_EQ(r->State, EntryState::Synced);
  EXPECT_EQ(r->TaskID, "");
  EXPECT_EQ(r->RemoteModify, runtime::Time::FromUnix(1'700'000'100).UnixNano());
  auto l = Local("f.txt");
  EXPECT_EQ(l->State, EntryState::Synced);
  EXPECT_EQ(l->RemoteFileID, "F1");
  EXPECT_EQ(l->RemoteRevisionID, "rev-2");
  EXPECT_EQ(l->Hash, "SHA");
  ASSERT_EQ(done_->Events().size(), 1u);
  EXPECT_EQ(done_->Events()[0]->EventType, fsevent::EventType::OpDoneEvent);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Action, "Create");
  EXPECT_EQ(history_->Rows()[0].CloudFileID, "F1");
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_EQ(heard_[0].state, EntryState::Uploading);
  EXPECT_EQ(heard_[1].state, EntryState::Synced);
}

// A new revision's creation answers with the file's time as the upload
// found it; the record may hold a later one meanwhile (the cloud renamed
// the file, and the record took the rename's time). The record keeps the
// later time, so the change feed's older reports of the file stay old.
TEST_F(UploadCallbackTest, CreationOfANewRevisionKeepsTheRecordsLaterTime) {
  AddLocal("f.txt", 5, EntryState::WaitToUpload);
  AddRemote("f.txt", "F1");
  const auto later = runtime::Time::FromUnix(1'700'000'200).UnixNano();
  auto r = Remote("f.txt");
  r->RemoteModify = later;
  ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), r));
  TransferReport t = Task(2);
  cb_->OnTaskBegin(t);
  cb_->OnFileCreated(t);
  auto created = Remote("f.txt");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->State, EntryState::Uploading);
  EXPECT_EQ(created->RemoteModify, later);
}

// A new file's upload refused because another file took the name in the
// meantime (another device's): nothing of the other file is replaced; the
// same bytes are one file, other bytes step aside under the conflict name.
// As for a download: the turn that the completion starts comes after its
// history line (written or kept) and the host's word.
TEST_F(UploadCallbackTest, TheHistoryLineAndTheHostComeBeforeTheNextTurn) {
  AddLocal("f.txt", 5, EntryState::WaitToUpload);
  AddRemote("f.txt", "F1", false, EntryState::Uploading, "u-1", {3, 3});
  struct AtPush {
    std::size_t rows, kept, heard;
  };
  std::vector<AtPush> seen;
  done_->onPush = [&] {
    seen.push_back({history_->Rows().size(), handler_->Base().PendingHistoryCount(), heard_.size()});
  };
  history_->fail = clienterror::Plain("database is locked");
  cb_->OnTaskComplete(Task());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rows + seen[0].kept, 1u);
  EXPECT_EQ(seen[0].heard, 1u);
  history_->fail = {};
  cb_->OnTaskComplete(Task());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rows, 2u);
}

TEST_F(UploadCallbackTest, RefusedUploadKeepsTheFileThatTookTheName) {
  struct Case {
    const char* name;
    std::string cloudHash;
    bool linked;
  };
  WriteFile("ref", "hello");
  const std::string same = *fs::GetSha1(P("ref"));
  const Case cases[] = {
      {"other bytes", "0000000000000000000000000000000000000000", false},
      {"the same bytes", same, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferReport t = RefusedFor({"drive", "cloud-root", "OTHER", "f.txt", "rev-o", "file", "", c.cloudHash, 5},
                                  EntryState::WaitToUpload);
    t.LocalSha1 = same;
    const std::size_t doneBefore = done_->Events().size();
    cb_->OnTaskComplete(t);
    EXPECT_EQ(done_->Events().size(), doneBefore + 1);
    if (c.linked) {
      ASSERT_NE(Local("f.txt"), nullptr);
      EXPECT_EQ(Local("f.txt")->RemoteFileID, "OTHER");
      EXPECT_EQ(Local("f.txt")->RemoteRevisionID, "rev-o");
      ASSERT_NE(Remote("f.txt"), nullptr);
      EXPECT_EQ(Remote("f.txt")->State, EntryState::Synced);
    } else {
      EXPECT_EQ(Local("f.txt"), nullptr);
      EXPECT_EQ(Remote("f.txt"), nullptr);  // the cloud's report brings it
      EXPECT_FALSE(std::filesystem::exists(P("f.txt")));
      EXPECT_TRUE(std::filesystem::exists(P(fs::AutoRenameLocalFile("f.txt"))));
    }
  }
}

// A local folder replaced by a file of its name while the cloud's folder
// took something new (so it stays): the file's upload is refused for the
// folder. The file steps aside under its conflict name and the folder is
// made again at the name with its record, for what it holds to come down
// into; nothing downloads the folder as a file.
TEST_F(UploadCallbackTest, RefusedForACloudFolderMakesTheFolderAgain) {
  TransferReport t =
      RefusedFor({"drive", "cloud-root", "D1", "f.txt", "rev-d", "folder", "", "", 0}, EntryState::Uploading);
  AddRemote("f.txt", "D1", true, EntryState::Synced, "", {2, 5});
  cb_->OnTaskComplete(t);
  EXPECT_TRUE(tasks_->Created().empty()) << "the folder is no download";
  std::ifstream aside(P(fs::AutoRenameLocalFile("f.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "hello");
  ASSERT_TRUE(std::filesystem::is_directory(P("f.txt")));
  auto made = Local("f.txt");
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsDir());
  EXPECT_EQ(made->RemoteFileID, "D1");
  EXPECT_EQ(made->State, EntryState::Synced);
  EXPECT_EQ(made->ID, std::to_string(fs::Lstat(P("f.txt"))->Inode));
}

// Two devices upload the same new file at once: the second create meets the
// first while that one is still going up, without a content hash to compare.
// The second upload is tried again shortly (its bytes are then compared)
// instead of keeping both; a holder of another size, or one left hashless
// for long, is another file. So is a file whose record still names a cloud
// file gone meanwhile: a folder deleted on one device and kept on others
// is made again, and each of those sends its unchanged copy up anew.
TEST_F(UploadCallbackTest, RefusedByAnUploadStillGoingUpTriesAgainLater) {
  struct Case {
    const char* name;
    std::string holderUpdatedAt;  // the fake clock reads 2024-01-02T03:04:05Z
    std::int64_t holderSize;
    std::string linkedTo;  // the cloud file the local record still names
    bool triedAgain;
  };
  const Case cases[] = {
      {"the same size, a second old", "2024-01-02T03:04:04.000Z", 5, "", true},
      {"another size", "2024-01-02T03:04:04.000Z", 7, "", false},
      {"hashless for over half an hour", "2024-01-02T02:30:00.000Z", 5, "", false},
      {"a record of a cloud file gone meanwhile", "2024-01-02T03:04:04.000Z", 5, "GONE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferReport t =
        RefusedFor({"drive", "cloud-root", "OTHER", "f.txt", "rev-o", "file", c.holderUpdatedAt, "", c.holderSize},
                   EntryState::Uploading);
    if (!c.linkedTo.empty()) {
      auto rec = Local("f.txt")->Clone();
      rec->RemoteFileID = c.linkedTo;
      ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("f.txt"), rec));
    }
    const std::size_t doneBefore = done_->Events().size();
    const std::size_t retryBefore = retry_->Events().size();
    cb_->OnTaskComplete(t);
    EXPECT_EQ(done_->Events().size(), doneBefore + 1);
    EXPECT_EQ(std::filesystem::exists(P(fs::AutoRenameLocalFile("f.txt"))), !c.triedAgain);
    if (!c.triedAgain) {
      EXPECT_EQ(retry_->Events().size(), retryBefore);
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(P("f.txt")));
    ASSERT_NE(Local("f.txt"), nullptr);
    EXPECT_EQ(Local("f.txt")->State, EntryState::WaitToUpload);
    EXPECT_EQ(Local("f.txt")->RemoteFileID, c.linkedTo);
    ASSERT_EQ(retry_->Events().size(), retryBefore + 1);
    const auto& again = *retry_->Events().back();
    EXPECT_EQ(again.EventType, fsevent::EventType::RetryEvent);
    EXPECT_EQ(again.Action, fsevent::EventAction::Create);
    EXPECT_EQ(again.Path, P("f.txt"));
    EXPECT_GE(again.NextRetryTime.Sub(handler_->Base().Now()), std::chrono::seconds(2));
  }
}

TEST_F(UploadCallbackTest, RapidUploadAddsTheEntryAtCompletion) {
  AddLocal("f.txt", 5, EntryState::WaitToUpload);
  TransferReport t = Task();
  t.RapidUpload = true;
  cb_->OnTaskComplete(t);
  ASSERT_NE(Remote("f.txt"), nullptr);
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Synced);
  EXPECT_TRUE(history_->Rows()[0].IsRapidUpload);
  // A stored entry unchanged since it was read is replaced.
  t.CloudRevisionID = "rev-3";
  cb_->OnTaskComplete(t);
  EXPECT_EQ(Remote("f.txt")->RevisionID, "rev-3");
}

TEST_F(UploadCallbackTest, EmptyCloudTimeIsFetchedOrLeftEmpty) {
  AddLocal("f.txt", 5);
  TransferReport t = Task();
  t.RapidUpload = true;
  t.CloudModifyAt = runtime::Time();
  cb_->OnTaskComplete(t);
  EXPECT_EQ(Remote("f.txt")->RemoteModify, *CloudTimeNanos(handlertest::FakeVesk::kUpdatedAt));
  vesk_->failGetFile = veskerror::ErrServiceUnavailable;
  t.CloudRevisionID = "rev-4";
  cb_->OnTaskComplete(t);
  EXPECT_EQ(Remote("f.txt")->RevisionID, "rev-4");
  EXPECT_LT(Remote("f.txt")->RemoteModify, 0);
  EXPECT_EQ(done_->Events().size(), 2u);
}

// A task resumed after a restart that ended the process between the task's
// creation record and the snapshot write: completion is the first the
// snapshot hears of the file, and it must hold it, or the cloud's report of
// this upload would be downloaded back.
TEST_F(UploadCallbackTest, ResumedUploadWithoutCreationRecordIsStoredAtCompletion) {
  AddLocal("f.txt", 5, EntryState::WaitToUpload);
  ASSERT_EQ(Remote("f.txt"), nullptr);
  cb_->OnTaskComplete(Task());
  auto r = Remote("f.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->State, EntryState::Synced);
  EXPECT_EQ(r->ID, "F1");
  EXPECT_EQ(r->ParentID, "cloud-root");
  EXPECT_EQ(r->RevisionID, "rev-2");
  EXPECT_EQ(r->Hash, "SHA");
  EXPECT_EQ(r->RemoteModify, runtime::Time::FromUnix(1'700'000'100).UnixNano());
  EXPECT_EQ(r->TaskID, "");
  EXPECT_EQ(Local("f.txt")->State, EntryState::Synced);
  EXPECT_EQ(done_->Events().size(), 1u);
}

// An upload into a folder the cloud deleted while the file went up: the
// delete's report took the folder out of the cloud records. The file's
// record would only stand under a made-up folder, a cloud file nobody can
// see, later brought back down by whatever meets its name. The local
// record still learns the upload's time, so the delete keeps the file.
TEST_F(UploadCallbackTest, UploadIntoAFolderTheCloudDeletedLeavesNoRecordThere) {
  struct Case {
    const char* what;
    bool created;  // the cloud's creation report, not the completion
    int folder;    // 0 listed, 1 its delete read, 2 its delete stored too
  };
  const std::vector<Case> cases = {
      {"completion, folder listed", false, 0},          {"completion, folder's delete read", false, 1},
      {"completion, folder's delete stored", false, 2}, {"creation, folder listed", true, 0},
      {"creation, folder's delete read", true, 1},      {"creation, folder's delete stored", true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = "d" + std::to_string(++n);
    const std::string f = d + "/f.txt";
    const std::string id = "F" + std::to_string(n);
    AddLocal(d, 0, EntryState::Synced, {1, 1}, true);
    AddLocal(f, 5, EntryState::Uploading);
    AddRemote(d, "D" + std::to_string(n), true);
    if (c.folder > 0) {
      ASSERT_TRUE(remote_->DeleteFileByPath(ctx_, P(d)));
    }
    if (c.folder > 1) StoreBoth();
    TransferReport t = Task();
    t.TaskID = "u-" + std::to_string(n);
    t.LocalPath = P(f);
    t.CloudFileID = id;
    t.CloudParentFileID = "D" + std::to_string(n);
    if (c.created) {
      cb_->OnFileCreated(t);
    } else {
      cb_->OnTaskComplete(t);
    }
    if (c.folder == 0) {
      ASSERT_NE(Remote(f), nullptr);
      EXPECT_EQ(Remote(f)->ID, id);
      EXPECT_EQ(Remote(f)->State, c.created ? EntryState::Uploading : EntryState::Synced);
      continue;
    }
    EXPECT_EQ(Remote(d), nullptr);
    EXPECT_EQ(Remote(f), nullptr);
    auto byID = remote_->GetFileByID(ctx_, id);
    EXPECT_TRUE(!byID || *byID == nullptr);
    if (c.created) continue;
    ASSERT_NE(Local(f), nullptr);
    EXPECT_EQ(Local(f)->State, EntryState::Synced);
    EXPECT_EQ(Local(f)->RemoteFileID, id);
    EXPECT_EQ(Local(f)->RemoteModifyAt, runtime::Time::FromUnix(1'700'000'100).UnixNano());
  }
}

// A completion that finds no cloud record of its file stores one only in
// the folder it went up to, still listed. One whose folder the cloud
// removed while the bytes went up (and perhaps another device made again
// at that name) would stand at that path in no folder of the cloud's, and
// a new file made there later would be taken for another file holding its
// name. The local record still learns the upload, so the folder's delete
// finds it changed since.
TEST_F(UploadCallbackTest, CompletionStoresNoRecordInAFolderTheCloudRemoved) {
  enum class Folder { kListed, kRemoved, kMadeAgain };
  for (const Folder folder : {Folder::kListed, Folder::kRemoved, Folder::kMadeAgain}) {
    const std::string dir = folder == Folder::kListed ? "kept" : folder == Folder::kRemoved ? "gone" : "again";
    SCOPED_TRACE(dir);
    AddLocal(dir, 0, EntryState::Synced, {1, 1}, true);
    AddLocal(dir + "/f.txt", 5, EntryState::Uploading);
    AddRemote(dir, "D-" + dir, true);
    if (folder != Folder::kListed) {
      ASSERT_TRUE(remote_->DeleteFileByPath(ctx_, P(dir)));
    }
    if (folder == Folder::kMadeAgain) AddRemote(dir, "D-new-" + dir, true);
    TransferReport t = Task();
    t.LocalPath = P(dir + "/f.txt");
    t.CloudParentFileID = "D-" + dir;
    t.CloudFileID = "F-" + dir;
    cb_->OnTaskComplete(t);
    auto r = Remote(dir + "/f.txt");
    if (folder == Folder::kListed) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ID, "F-" + dir);
      EXPECT_EQ(r->State, EntryState::Synced);
    } else {
      EXPECT_EQ(r, nullptr);
      auto d = Remote(dir);
      EXPECT_EQ(d ? d->ID : "", folder == Folder::kMadeAgain ? "D-new-" + dir : "");
    }
    auto l = Local(dir + "/f.txt");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->State, EntryState::Synced);
    EXPECT_EQ(l->RemoteFileID, "F-" + dir);
    EXPECT_EQ(l->RemoteModifyAt, runtime::Time::FromUnix(1'700'000'100).UnixNano());
  }
}

// The user renamed the file while it went up: the record, now at the new
// name, still learns its cloud file, so the rename goes to the cloud as one.
TEST_F(UploadCallbackTest, FileRenamedDuringItsUploadKeepsItsCloudLink) {
  struct Case {
    const char* name;
    bool taskHasInode;
    std::uint64_t inodeOffset;  // added to the record's inode in the task
    std::int64_t recordedSize;
    bool linked;
    std::string recordedLink = "";
  };
  const std::vector<Case> cases = {
      {"renamed, found by its inode", true, 0, 5, true},
      {"no inode in the task", false, 0, 5, false},
      {"another inode", true, 1000, 5, false},
      {"record of another size", true, 0, 6, false},
      {"record linked to another cloud file", true, 0, 5, false, "F-other"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const std::uint64_t inode = 4000 + i;
    auto e = std::make_shared<entity::LocalSnapshotEntry>();
    e->ID = std::to_string(inode);
    e->Name = "f" + n + ".txt";
    e->Size = c.recordedSize;
    e->Type = entity::EntryType::File;
    e->State = EntryState::WaitToUpload;
    e->SeqID = {1, 1};
    e->RemoteFileID = c.recordedLink;
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, P(""), e));
    TransferReport t = Task(2);
    t.TaskID = "u-" + n;
    t.LocalPath = P("f" + n + ".txt");
    t.CloudFileName = "f" + n + ".txt";
    t.CloudFileID = "F" + n;
    t.Ino = c.taskHasInode ? inode + c.inodeOffset : 0;
    cb_->OnFileCreated(t);
    ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("f" + n + ".txt"), "g" + n + ".txt"));
    t.State = kTaskCompleted;
    cb_->OnTaskComplete(t);
    auto l = Local("g" + n + ".txt");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->State == EntryState::Synced, c.linked);
    EXPECT_EQ(l->RemoteFileID, c.linked ? t.CloudFileID : c.recordedLink);
    EXPECT_EQ(Local("f" + n + ".txt"), nullptr);
    ASSERT_NE(Remote("f" + n + ".txt"), nullptr);
    EXPECT_EQ(Remote("f" + n + ".txt")->State, EntryState::Synced);
  }
}

// The completion's answer names the place the cloud holds the file at. One
// another device moved it to since the create goes to the cloud side as a
// report at the record's own time, ahead of the done event, so the move is
// not taken for one older than the new revision; the record stays where
// the upload made it until that report moves it. A rename here that the
// record followed while the file went up is this engine's own, and so is a
// move of the local file; a folder the records do not know may be new, its
// report still to come, unless the cloud tells it lies outside the tree.
TEST_F(UploadCallbackTest, CompletionAtAnotherPlaceReportsThePlace) {
  struct Case {
    const char* name;
    std::string parent, fileName;  // in the completion's answer
    std::optional<fsevent::EventAction> report;
    bool renamedHere = false;  // the record follows a rename to fileName
    bool movedHere = false;    // the local file was renamed while it went up
    bool cloudFails = false;   // the cloud cannot be asked of the folder
  };
  const std::vector<Case> cases = {
      {"the created place", "cloud-root", "f0.txt", std::nullopt},
      {"no place in the answer", "", "", std::nullopt},
      {"another folder", "D", "f2.txt", fsevent::EventAction::Move},
      {"another name", "cloud-root", "g3.txt", fsevent::EventAction::Rename},
      {"another folder and name", "D", "g4.txt", fsevent::EventAction::Move},
      {"renamed here", "cloud-root", "g5.txt", std::nullopt, true},
      {"a new folder in the tree the records do not know yet", "NEW", "f6.txt", std::nullopt},
      {"the local file moved here", "D", "f7.txt", std::nullopt, false, true},
      // Its report, as the feed's of such a move, takes the file out.
      {"a folder outside the tree", "OUT", "f8.txt", fsevent::EventAction::Move},
      {"a folder the cloud cannot be asked of", "OUT", "f9.txt", std::nullopt, false, false, true},
  };
  AddRemote("d", "D", true);
  vesk_->heads["NEW"] = CloudFile{"drive", "cloud-root", "NEW", "new", "rev-n", "folder", "", "", 0};
  vesk_->heads["OUT"] = CloudFile{"drive", "TOP", "OUT", "out", "rev-o", "folder", "", "", 0};
  vesk_->heads["TOP"] = CloudFile{"drive", "", "TOP", "top", "rev-t", "folder", "", "", 0};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const std::uint64_t inode = 5000 + i;
    AddLocalWithInode("f" + n + ".txt", inode);
    TransferReport t = Task(2);
    t.TaskID = "u-" + n;
    t.LocalPath = P("f" + n + ".txt");
    t.CloudFileName = "f" + n + ".txt";
    t.CloudFileID = "F" + n;
    t.Ino = inode;
    cb_->OnFileCreated(t);
    if (c.movedHere) {
      ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("f" + n + ".txt"), "h" + n + ".txt"));
    }
    if (c.renamedHere) {
      ASSERT_FALSE(remote_->RenameFileByPath(ctx_, P("f" + n + ".txt"), c.fileName));
    }
    t.State = kTaskCompleted;
    t.CompletedParentFileID = c.parent;
    t.CompletedFileName = c.fileName;
    const std::size_t before = done_->Events().size();
    if (c.cloudFails) vesk_->failGetFile = veskerror::ErrServiceUnavailable;
    cb_->OnTaskComplete(t);
    vesk_->failGetFile = {};
    auto r = Remote(c.renamedHere ? c.fileName : "f" + n + ".txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->State, EntryState::Synced);
    auto l = Local((c.movedHere ? "h" : "f") + n + ".txt");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->State, EntryState::Synced);
    EXPECT_EQ(r->ParentID, "cloud-root");
    const auto events = done_->Events();
    ASSERT_EQ(events.size() - before, c.report ? 2u : 1u);
    EXPECT_EQ(events.back()->EventType, fsevent::EventType::OpDoneEvent);
    if (!c.report) continue;
    const auto& e = *events[before];
    EXPECT_EQ(e.EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(e.Action, *c.report);
    EXPECT_EQ(e.FileID, t.CloudFileID);
    EXPECT_EQ(e.ParentFileID, c.parent);
    EXPECT_EQ(e.Name, c.fileName);
    EXPECT_EQ(e.RevisionID, "rev-2");
    EXPECT_EQ(e.Hash, "SHA");
    EXPECT_EQ(entity::TimeToUnixNano(e.CloudModifyTime), r->RemoteModify);
  }
}

// Each guarded write refuses, keeps the stored entry, and the rest still runs.
TEST_F(UploadCallbackTest, GuardsRefuse) {
  struct Case {
    const char* name;
    std::function<void(UploadCallbackTest&)> setup;
    std::function<void(UploadCallbackTest&)> check;
  };
  const std::vector<Case> cases = {
      {"remote entry of another sequence id",
       [](UploadCallbackTest& t) {
         t.AddLocal("f.txt", 5);
         t.AddRemote("f.txt", "F1", false, EntryState::Uploading, "u-1", {9, 9});
       },
       [](UploadCallbackTest& t) {
         EXPECT_EQ(t.Remote("f.txt")->State, EntryState::Uploading);
         EXPECT_EQ(t.Local("f.txt")->State, EntryState::Synced);
       }},
      {"remote entry of another revision",
       [](UploadCallbackTest& t) {
         t.AddLocal("f.txt", 5);
         t.AddRemote("f.txt", "F1", false, EntryState::Uploading, "u-1", {3, 3});  // rev-F1
       },
       [](UploadCallbackTest& t) { EXPECT_EQ(t.Remote("f.txt")->RevisionID, "rev-F1"); }},
      {"local file size changed",
       [](UploadCallbackTest& t) {
         t.AddLocal("f.txt", 6, EntryState::WaitToUpload);
         t.AddRemote("f.txt", "F1", false, EntryState::Uploading, "u-1", {3, 3});
         auto e = std::make_shared<entity::RemoteSnapshotEntry>(*t.Remote("f.txt"));
         e->RevisionID = "rev-2";
         ASSERT_FALSE(t.remote_->UpdateEntryByPath(t.ctx_, t.P("f.txt"), e));
       },
       [](UploadCallbackTest& t) {
         EXPECT_EQ(t.Local("f.txt")->State, EntryState::WaitToUpload);
         EXPECT_EQ(t.Local("f.txt")->RemoteFileID, "");
         EXPECT_EQ(t.Remote("f.txt")->State, EntryState::Synced);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    if (HasFatalFailure()) return;
    const int refusals = LogCount("UpdateEntryByPath");
    const auto events = done_->Events().size();
    const auto rows = history_->Rows().size();
    cb_->OnTaskComplete(Task());
    c.check(*this);
    EXPECT_EQ(done_->Events().size(), events + 1);
    EXPECT_EQ(history_->Rows().size(), rows + 1);
    EXPECT_GT(LogCount("UpdateEntryByPath"), refusals);
  }
}

// A snapshot that hands every call on to another; a test's subclass steps
// in where another writer races the callback.
template <class E>
class ForwardingSnapshot : public snapshot::Snapshot<E> {
 public:
  using typename snapshot::Snapshot<E>::EntryPtr;
  using typename snapshot::Snapshot<E>::Visitor;
  using typename snapshot::Snapshot<E>::Condition;

  explicit ForwardingSnapshot(std::shared_ptr<snapshot::Snapshot<E>> inner) : in_(std::move(inner)) {}
  clienterror::Error AddFileParentPath(const runtime::Context& c, const std::string& p, EntryPtr e) override {
    return in_->AddFileParentPath(c, p, std::move(e));
  }
  clienterror::Error Clear(const runtime::Context& c) override { return in_->Clear(c); }
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& c, const std::string& p) override {
    return in_->DeleteFileByPath(c, p);
  }
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& c, const std::string& p,
                                                                     const std::vector<repo::OpFunc>& o) override {
    return in_->GetChildrenByParentPath(c, p, o);
  }
  clienterror::Result<EntryPtr> GetFileByID(const runtime::Context& c, const std::string& id) override {
    return in_->GetFileByID(c, id);
  }
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& c, const std::string& p) override {
    return in_->GetFileByPath(c, p);
  }
  clienterror::Result<std::string> GetFilePathByID(const runtime::Context& c, const std::string& id) override {
    return in_->GetFilePathByID(c, id);
  }
  clienterror::Error MoveFileByPath(const runtime::Context& c, const std::string& p, const std::string& n) override {
    return in_->MoveFileByPath(c, p, n);
  }
  clienterror::Error RenameFileByPath(const runtime::Context& c, const std::string& p, const std::string& n) override {
    return in_->RenameFileByPath(c, p, n);
  }
  clienterror::Error Store(const runtime::Context& c) override { return in_->Store(c); }
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& c, const std::string& p) override {
    return in_->StoreEntryByPath(c, p);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context& c, const std::string& p, EntryPtr e,
                                       const std::vector<Condition>& cond) override {
    return in_->UpdateEntryByPath(c, p, std::move(e), cond);
  }
  clienterror::Error WalkPath(const runtime::Context& c, const std::string& p, const Visitor& v) override {
    return in_->WalkPath(c, p, v);
  }

 protected:
  std::shared_ptr<snapshot::Snapshot<E>> in_;
};

// A remote snapshot where another writer changes an entry right after it
// was read, as an event handler may between the callback's read and write.
class MidWriteSnapshot final : public ForwardingSnapshot<entity::RemoteSnapshotEntry> {
 public:
  MidWriteSnapshot(std::shared_ptr<RemoteSnapshot> inner, std::function<void()> afterRead)
      : ForwardingSnapshot(std::move(inner)), afterRead_(std::move(afterRead)) {}
  clienterror::Result<EntryPtr> GetFileByPath(const runtime::Context& c, const std::string& p) override {
    auto r = in_->GetFileByPath(c, p);
    if (afterRead_) std::exchange(afterRead_, nullptr)();
    return r;
  }

 private:
  std::function<void()> afterRead_;
};

// A local snapshot that runs a hook before each delete by path, as the
// watcher's handling of a report may run beside the callback.
class BeforeDeleteSnapshot final : public ForwardingSnapshot<entity::LocalSnapshotEntry> {
 public:
  BeforeDeleteSnapshot(std::shared_ptr<LocalSnapshot> inner, std::function<void(const std::string&)> before)
      : ForwardingSnapshot(std::move(inner)), before_(std::move(before)) {}
  clienterror::Result<EntryPtr> DeleteFileByPath(const runtime::Context& c, const std::string& p) override {
    before_(p);
    return in_->DeleteFileByPath(c, p);
  }

 private:
  std::function<void(const std::string&)> before_;
};

TEST_F(UploadCallbackTest, AddOverAnEntryChangedMeanwhileReportsTheRefusal) {
  AddLocal("f.txt", 5);
  AddRemote("f.txt", "OTHER", false, EntryState::Synced, "", {1, 1});
  std::shared_ptr<RemoteSnapshot> racing = std::make_shared<MidWriteSnapshot>(remote_, [this] {
    auto newer = std::make_shared<entity::RemoteSnapshotEntry>(*Remote("f.txt"));
    newer->SeqID = {5, 5};
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), newer));
  });
  HandlerParts parts = Parts();
  parts.rmtSnapshot = racing;
  handler_->Stop();
  handler_ = std::make_unique<UploadOperationHandler>(parts, settings_);
  TransferReport t = Task();
  t.RapidUpload = true;
  handler_->Callback()->OnTaskComplete(t);
  EXPECT_EQ(Remote("f.txt")->ID, "OTHER");
  EXPECT_EQ(Remote("f.txt")->SeqID.Num, 5);
  EXPECT_TRUE(Logged("AddRemoteEntry"));  // the refusal, not a success
}

TEST_F(UploadCallbackTest, FailureAndCancellation) {
  AddRemote("f.txt", "F1", false, EntryState::Uploading, "u-1", {3, 3});
  auto e = std::make_shared<entity::RemoteSnapshotEntry>(*Remote("f.txt"));
  e->RevisionID = "rev-2";
  ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), e));
  cb_->OnTaskCanceled(Task(5));  // a retry: nothing changes
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Uploading);
  EXPECT_TRUE(done_->Events().empty());
  cb_->OnTaskCanceled(Task(6));  // a stop on request: nothing either
  EXPECT_TRUE(done_->Events().empty());
  cb_->OnTaskCanceled(Task(kTaskFail));
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Failed);
  EXPECT_EQ(done_->Events().size(), 1u);
  ASSERT_EQ(heard_.size(), 3u);
  EXPECT_EQ(heard_[0].state, EntryState::Canceled);
  EXPECT_EQ(heard_[2].state, EntryState::Failed);
  EXPECT_TRUE(history_->Rows().empty());
}

// A new revision refused because another device's revision landed first
// (between the handler's look at the cloud and the upload's end): both
// stay. The local bytes step aside under the conflict name (to go up as a
// file of their own) and the cloud's revision comes down to the name; the
// same bytes are one file. Any other failure, or a file replaced since it
// was sent, is recorded as the failure it is.
TEST_F(UploadCallbackTest, AnUploadRefusedForAnotherRevisionKeepsBoth) {
  WriteFile("ref", "hello");
  const std::string mine = *fs::GetSha1(P("ref"));
  enum class Want { BothKept, Linked, Failed };
  struct Case {
    const char* name;
    clienterror::Error err;
    std::string headHash;
    bool replacedSinceSent;
    bool refusedAtCreate;  // else at the completion
    Want want;
  };
  const Case cases[] = {
      {"another device's bytes", veskerror::ErrPreconditionFailed, "HASH-A", false, false, Want::BothKept},
      {"another device's bytes, refused at the create", veskerror::ErrPreconditionFailed, "HASH-A", false, true,
       Want::BothKept},
      {"the same bytes", veskerror::ErrPreconditionFailed, mine, false, false, Want::Linked},
      {"the file sent was replaced since", veskerror::ErrPreconditionFailed, "HASH-A", true, false, Want::Failed},
      {"another failure", veskerror::ErrForbidden, "HASH-A", false, false, Want::Failed},
  };
  const std::string aside = fs::AutoRenameLocalFile("f.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(P(aside));
    (void)local_->DeleteFileByPath(ctx_, P("f.txt"));
    (void)remote_->DeleteFileByPath(ctx_, P("f.txt"));
    WriteFile("f.txt", "hello");
    AddLocal("f.txt", 5, EntryState::WaitToUpload);
    AddRemote("f.txt", "F1", false, EntryState::Synced, "", {1, 2});
    vesk_->heads["F1"] = CloudFile{"drive", "cloud-root", "F1", "f.txt", "rev-A", "file", "", c.headHash, 5};
    TransferReport t = Task(2);
    t.LocalSha1 = mine;
    t.Ino = fs::Lstat(P("f.txt"))->Inode;
    cb_->OnTaskBegin(t);
    if (!c.refusedAtCreate) cb_->OnFileCreated(t);
    if (c.replacedSinceSent) {
      WriteFile("f.new", "newer");
      std::filesystem::rename(P("f.new"), P("f.txt"));
    }
    const std::size_t done = done_->Events().size(), downloads = tasks_->Created().size(), heard = heard_.size(),
                      rows = history_->Rows().size();
    t.State = kTaskFail;
    t.Error = c.err;
    cb_->OnTaskCanceled(t);
    EXPECT_EQ(done_->Events().size(), done + 1);
    ASSERT_EQ(heard_.size(), heard + 1);
    auto r = Remote("f.txt");
    ASSERT_NE(r, nullptr);
    switch (c.want) {
      case Want::BothKept: {
        EXPECT_FALSE(std::filesystem::exists(P("f.txt")));
        EXPECT_TRUE(std::filesystem::exists(P(aside)));
        EXPECT_EQ(Local("f.txt"), nullptr);  // the copy goes up as a new file
        EXPECT_EQ(r->State, EntryState::Downloading);
        EXPECT_EQ(r->RevisionID, "rev-A");
        EXPECT_EQ(r->Hash, "HASH-A");
        EXPECT_EQ(r->TaskID, "");
        ASSERT_EQ(tasks_->Created().size(), downloads + 1);
        const auto d = tasks_->Created().back();
        EXPECT_EQ(d.LocalPath, P("f.txt"));
        EXPECT_EQ(d.CloudFileID, "F1");
        EXPECT_EQ(d.CloudRevisionID, "rev-A");
        EXPECT_TRUE(d.SeqID.Equal(r->SeqID));  // its completion finds the record
        EXPECT_EQ(heard_.back().state, EntryState::Canceled);
        EXPECT_EQ(history_->Rows().size(), rows);
        break;
      }
      case Want::Linked:
        EXPECT_FALSE(std::filesystem::exists(P(aside)));
        EXPECT_EQ(r->State, EntryState::Synced);
        EXPECT_EQ(r->RevisionID, "rev-A");
        ASSERT_NE(Local("f.txt"), nullptr);
        EXPECT_EQ(Local("f.txt")->State, EntryState::Synced);
        EXPECT_EQ(Local("f.txt")->RemoteRevisionID, "rev-A");
        EXPECT_EQ(tasks_->Created().size(), downloads);
        EXPECT_EQ(heard_.back().state, EntryState::Synced);
        break;
      case Want::Failed:
        EXPECT_TRUE(std::filesystem::exists(P("f.txt")));
        EXPECT_FALSE(std::filesystem::exists(P(aside)));
        EXPECT_EQ(r->State, EntryState::Failed);
        EXPECT_EQ(tasks_->Created().size(), downloads);
        EXPECT_EQ(heard_.back().state, EntryState::Failed);
        break;
    }
  }
}

// The watcher's report of the step aside may be handled the moment the file
// lands under its conflict name: the record of the old name is gone by
// then, so the report is a new file, not a rename of the cloud file the
// refusal was about (whose revision would then come down over the bytes
// set aside). A conflict name taken meanwhile leaves the file and its
// record where they were.
TEST_F(UploadCallbackTest, ARefusedUploadsRecordLeavesBeforeItsFileStepsAside) {
  const std::string aside = fs::AutoRenameLocalFile("f.txt");
  struct Case {
    const char* name;
    bool nameTakenMeanwhile;
  };
  for (const Case c : {Case{"the conflict name free", false}, Case{"the conflict name taken meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteFile("f.txt", "hello");
    AddLocal("f.txt", 5, EntryState::WaitToUpload);
    AddRemote("f.txt", "F1", false, EntryState::Synced, "", {1, 2});
    vesk_->heads["F1"] = CloudFile{"drive", "cloud-root", "F1", "f.txt", "rev-A", "file", "", "HASH-A", 5};
    std::optional<bool> asideAtDelete;
    HandlerParts parts = Parts();
    parts.localSnapshot = std::make_shared<BeforeDeleteSnapshot>(local_, [&](const std::string& path) {
      if (path != P("f.txt") || asideAtDelete) return;
      asideAtDelete = std::filesystem::exists(P(aside));
      if (c.nameTakenMeanwhile) WriteFile(aside, "another file");
    });
    handler_->Stop();
    handler_ = std::make_unique<UploadOperationHandler>(parts, settings_);
    cb_ = handler_->Callback();
    TransferReport t = Task(2);
    t.Ino = fs::Lstat(P("f.txt"))->Inode;
    cb_->OnTaskBegin(t);
    cb_->OnFileCreated(t);
    t.State = kTaskFail;
    t.Error = veskerror::ErrPreconditionFailed;
    cb_->OnTaskCanceled(t);
    ASSERT_TRUE(asideAtDelete.has_value());
    EXPECT_FALSE(*asideAtDelete);
    if (c.nameTakenMeanwhile) {
      EXPECT_TRUE(std::filesystem::exists(P("f.txt")));
      ASSERT_NE(Local("f.txt"), nullptr);
      EXPECT_EQ(Local("f.txt")->ID, "ino-f.txt");
    } else {
      EXPECT_FALSE(std::filesystem::exists(P("f.txt")));
      EXPECT_TRUE(std::filesystem::exists(P(aside)));
      EXPECT_EQ(Local("f.txt"), nullptr);
      EXPECT_EQ(Remote("f.txt")->State, EntryState::Downloading);
    }
  }
}

// The refusal's head revision comes down to the record's name. The record
// takes the head's time only where the head stands at the record's place:
// a head renamed meanwhile has the feed's report of that rename still to
// come, dated before the head, and at the head's time the record would
// read it as old and stay at a name the file has left.
TEST_F(UploadCallbackTest, ARefusedUploadsRecordTakesTheHeadsTimeOnlyAtItsPlace) {
  struct Case {
    const char* name;
    std::string headName;
    std::string headParent;
    bool takesTheHeadsTime;
  };
  const Case cases[] = {
      {"the head at the record's place", "f.txt", "cloud-root", true},
      {"the head renamed meanwhile", "g.txt", "cloud-root", false},
      {"the head moved meanwhile", "f.txt", "other-folder", false},
  };
  const std::int64_t recorded = runtime::Time::FromUnix(1'700'000'050).UnixNano();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteFile("f.txt", "hello");
    AddLocal("f.txt", 5, EntryState::WaitToUpload);
    AddRemote("f.txt", "F1", false, EntryState::Synced, "", {1, 2});
    auto r = Remote("f.txt");
    r->RemoteModify = recorded;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), r));
    vesk_->heads["F1"] =
        CloudFile{"drive", c.headParent, "F1", c.headName, "rev-A", "file", "2023-11-14T22:15:00.000Z", "HASH-A", 5};
    TransferReport t = Task(2);
    t.Ino = fs::Lstat(P("f.txt"))->Inode;
    cb_->OnTaskBegin(t);
    t.State = kTaskFail;
    t.Error = veskerror::ErrPreconditionFailed;
    cb_->OnTaskCanceled(t);
    auto down = Remote("f.txt");
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->State, EntryState::Downloading);
    EXPECT_EQ(down->RevisionID, "rev-A");
    EXPECT_EQ(down->RemoteModify, c.takesTheHeadsTime ? runtime::Time::FromUnix(1'700'000'100).UnixNano() : recorded);
  }
}

TEST_F(UploadCallbackTest, DoneEventAndHistorySurviveFailedWrites) {
  // No entries at all: every snapshot write fails.
  cb_->OnTaskComplete(Task());
  EXPECT_EQ(done_->Events().size(), 1u);
  EXPECT_EQ(history_->Rows().size(), 1u);
  // A refused done event keeps neither the history nor the hook from running.
  done_->fail = clienterror::New(ErrQueueFull, "full");
  cb_->OnTaskComplete(Task());
  EXPECT_EQ(history_->Rows().size(), 2u);
  EXPECT_TRUE(Logged("PushOpDoneFailed"));
  EXPECT_EQ(heard_.size(), 2u);
}

TEST_F(UploadCallbackTest, PartsReachTheHook) {
  std::int64_t total = 0;
  handler_->Base().SetTransferPartCompleteCallback([&](const std::string&, std::int64_t n) { total += n; });
  cb_->OnPartCompleted(ctx_, Task(2), 7);
  cb_->OnPartCompleted(ctx_, Task(2), 8);
  EXPECT_EQ(total, 15);
}

// Stores that keep synced entries only, as the engine's do.
class StoredUploadCallbackTest : public UploadCallbackTest {
 protected:
  void SetUp() override {
    syncedOnly_ = true;
    UploadCallbackTest::SetUp();
  }
};

// As for a download: a finished upload is in both stores before the task
// row goes, so a restart that finds the file gone from disk reports the
// delete instead of taking the cloud file for a new one (and bringing it
// back).
TEST_F(StoredUploadCallbackTest, FinishedUploadIsStoredBeforeTheNextTurnStore) {
  AddLocal("f.txt", 5, EntryState::Uploading);
  TransferReport t = Task(2);
  cb_->OnFileCreated(t);
  StoreBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(StoredLocal("f.txt"), nullptr);
  cb_->OnTaskComplete(Task());
  auto l = StoredLocal("f.txt");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->State, EntryState::Synced);
  EXPECT_EQ(l->RemoteFileID, "F1");
  auto r = StoredRemote("f.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->State, EntryState::Synced);
  EXPECT_EQ(r->RevisionID, "rev-2");
}

// Renamed while it went up: the rename is not settled, so neither record is
// written ahead (a cloud record alone would hide the cloud file from a
// restart); the turn's store writes them with the rename's outcome.
TEST_F(StoredUploadCallbackTest, FileRenamedDuringItsUploadWaitsForTheStore) {
  AddLocalWithInode("f.txt", 4000);
  TransferReport t = Task(2);
  t.Ino = 4000;
  cb_->OnFileCreated(t);
  StoreBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("f.txt"), "g.txt"));
  t.State = kTaskCompleted;
  cb_->OnTaskComplete(t);
  ASSERT_NE(Local("g.txt"), nullptr);
  EXPECT_EQ(Local("g.txt")->State, EntryState::Synced);
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Synced);
  EXPECT_EQ(StoredLocal("g.txt"), nullptr);
  EXPECT_EQ(StoredRemote("f.txt"), nullptr);
}

// The rename reached the cloud before the upload's completion (the rename
// followed the upload): the completion finds its record by id where the
// rename put it, keeps that name and the later time, and stores both
// records there. A failure is recorded there too.
TEST_F(StoredUploadCallbackTest, CompletionFindsTheRecordARenameCarriedAlong) {
  struct Case {
    const char* name;
    std::int32_t state;
    std::int64_t renameTime;  // the rename answer's time in the record
    std::string recordTask;   // the task the renamed record waits for
    bool followed;
  };
  const std::int64_t done = runtime::Time::FromUnix(1'700'000'100).UnixNano();
  const std::vector<Case> cases = {
      {"completed, rename later", kTaskCompleted, done + 1000, "u-0", true},
      {"completed, rename earlier", kTaskCompleted, done - 1000, "u-1", true},
      {"failed", kTaskFail, done + 1000, "u-2", true},
      {"a later change's record", kTaskCompleted, done + 1000, "u-other", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i), from = "f" + n + ".txt", to = "g" + n + ".txt";
    AddLocalWithInode(to, 4000 + i);
    TransferReport t = Task(2);
    t.TaskID = "u-" + n;
    t.LocalPath = P(from);
    t.CloudFileName = from;
    t.CloudFileID = "F" + n;
    t.Ino = 4000 + i;
    cb_->OnFileCreated(t);
    ASSERT_FALSE(remote_->RenameFileByPath(ctx_, P(from), to));
    auto renamed = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(to));
    renamed->RemoteModify = c.renameTime;
    renamed->TaskID = c.recordTask;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(to), renamed));
    t.State = c.state;
    if (c.state == kTaskFail)
      cb_->OnTaskCanceled(t);
    else
      cb_->OnTaskComplete(t);
    auto r = Remote(to);
    ASSERT_NE(r, nullptr);
    if (!c.followed) {
      EXPECT_EQ(r->State, EntryState::Uploading);
      EXPECT_EQ(r->TaskID, "u-other");
      continue;
    }
    EXPECT_EQ(Remote(from), nullptr);
    EXPECT_EQ(r->ID, t.CloudFileID);
    EXPECT_EQ(r->Name, to);
    if (c.state == kTaskFail) {
      EXPECT_EQ(r->State, EntryState::Failed);
      EXPECT_EQ(Local(to)->RemoteFileID, "");
      EXPECT_EQ(StoredRemote(to), nullptr);
      continue;
    }
    EXPECT_EQ(r->State, EntryState::Synced);
    EXPECT_EQ(r->TaskID, "");
    EXPECT_EQ(r->RevisionID, "rev-2");
    EXPECT_EQ(r->RemoteModify, std::max(done, c.renameTime));
    EXPECT_EQ(Local(to)->State, EntryState::Synced);
    EXPECT_EQ(Local(to)->RemoteFileID, t.CloudFileID);
    ASSERT_NE(StoredRemote(to), nullptr);
    EXPECT_EQ(StoredRemote(to)->ID, t.CloudFileID);
    ASSERT_NE(StoredLocal(to), nullptr);
    EXPECT_EQ(StoredLocal(to)->RemoteFileID, t.CloudFileID);
  }
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
