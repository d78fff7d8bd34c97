// The download handler's creates and deletes: what comes down, what steps
// aside, what a cloud delete keeps and what it moves to the Trash.

#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/idgenerator/sequence_id.h"
#include "sylvane/domain/syncoperationhandler/download_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::EntryType;
using entity::LocalSnapshotEntry;
using handlertest::DownloadHandlerTest;
using handlertest::ReadFile;
using handlertest::WriteFile;
using syncoperation::OperationAction;

TEST_F(DownloadHandlerTest, CreateFileDownloadsOnlyWhatTheCloudStillHas) {
  handler_->HandleOperation(Op(OperationAction::Create, "gone.txt"));
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_TRUE(history_->Rows().empty());

  AddRemote("a.txt", "f-a.txt");
  handler_->HandleOperation(Op(OperationAction::Create, "a.txt"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  const auto t = tasks_->Created()[0];
  EXPECT_EQ(t.LocalPath, P("a.txt"));
  EXPECT_EQ(t.CloudFileID, "f-a.txt");
  EXPECT_EQ(t.CloudRevisionID, "rev-f-a.txt");
  EXPECT_EQ(t.CloudDriveID, "drive");
  EXPECT_EQ(t.CloudCrc64, "123");
  EXPECT_EQ(t.CustomInfo, "op-1");
  EXPECT_EQ(t.Size, 5);
  EXPECT_TRUE(std::regex_match(t.TaskID(), std::regex("d-[0-9a-f]{32}")));
  EXPECT_EQ(t.TempPath(), P("a.txt") + "." + t.TaskID() + ".download");
  EXPECT_TRUE(history_->Rows().empty());  // the transfer records it when it ends
}

// A cloud name of up to NAME_MAX bytes comes down, however many bytes its
// characters take: the download's working file beside it must be a name the
// disk takes too. A longer name is skipped, never written under another.
TEST_F(DownloadHandlerTest, CreateFileOfANameAtTheByteLimitDownloads) {
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const struct {
    const char* what;
    std::string name;
    bool downloads;
  } cases[] = {
      {"85 three-byte characters, 255 bytes", repeat("\xE6\x96\x87", 85), true},
      {"72 three-byte characters", repeat("\xE6\x96\x87", 72), true},
      {"127 two-byte characters and one more byte", repeat("\xC3\xA9", 127) + "x", true},
      {"255 ASCII characters", std::string(255, 'n'), true},
      {"86 three-byte characters, 258 bytes", repeat("\xE6\x96\x87", 86), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = tasks_->Created().size();
    AddRemote(c.name, "f-" + c.name);
    handler_->HandleOperation(Op(OperationAction::Create, c.name));
    if (!c.downloads) {
      EXPECT_EQ(tasks_->Created().size(), before);
      continue;
    }
    ASSERT_EQ(tasks_->Created().size(), before + 1);
    const auto t = tasks_->Created().back();
    EXPECT_EQ(t.LocalPath, P(c.name));
    const std::string temp = t.TempPath();
    EXPECT_EQ(runtime::DirPath(temp), root_);
    const int fd = ::open(temp.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << "the working file cannot be made: " << std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
      EXPECT_EQ(::rename(temp.c_str(), P(c.name).c_str()), 0) << std::strerror(errno);
    }
  }
}

// A cloud file made in a folder that a local rename moved: the create,
// followed to the new place, runs before the upload of the rename has moved
// the folder's cloud record, so only the file's id finds its record.
TEST_F(DownloadHandlerTest, CreateInAFolderTheLocalSideRenamedFindsTheCloudRecordByItsID) {
  AddRemote("old", "f-old", true, EntryState::Synced);
  AddRemote("old/n.txt", "f-new");
  std::filesystem::create_directories(P("renamed"));
  auto op = Op(OperationAction::Create, "renamed/n.txt");
  op->FileID = "f-new";
  handler_->HandleOperation(op);
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("renamed/n.txt"));
  EXPECT_EQ(tasks_->Created()[0].CloudFileID, "f-new");

  auto unknown = Op(OperationAction::Create, "renamed/m.txt");
  unknown->FileID = "f-nowhere";
  handler_->HandleOperation(unknown);
  EXPECT_EQ(tasks_->Created().size(), 1u) << "a file the cloud no longer has is not fetched";
}

// A cloud change inside a folder the user renamed here, before that rename
// is handled: the folder is recorded but gone from disk. The download waits
// (a retry) instead of making the old folder again beside the renamed one.
// A folder that is neither on disk nor recorded is made as before.
TEST_F(DownloadHandlerTest, ChangeInAFolderRenamedHereWaitsForTheRename) {
  stdfs::create_directories(P("d"));
  AddLocal("d");
  WriteFile(P("d/f.txt"), "old");
  AddLocal("d/f.txt");
  AddRemote("d", "f-d", true, EntryState::Synced);
  AddRemote("d/f.txt", "f-f.txt");
  AddRemote("d/new.txt", "f-new.txt");
  AddRemote("d/sub", "f-sub", true);
  stdfs::rename(P("d"), P("e"));
  struct Case {
    const char* name;
    SyncOperationPtr op;
  };
  const Case cases[] = {
      {"edit", Op(OperationAction::Modify, "d/f.txt")},
      {"new file", Op(OperationAction::Create, "d/new.txt")},
      {"new folder", Op(OperationAction::Create, "d/sub", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retries = retry_->Events().size();
    handler_->HandleOperation(c.op);
    EXPECT_FALSE(stdfs::exists(P("d")));
    EXPECT_TRUE(tasks_->Created().empty());
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    EXPECT_EQ(retry_->Events().back()->Path, c.op->LocalPath);
  }
  EXPECT_TRUE(history_->Rows().empty());
  EXPECT_EQ(ReadFile(P("e/f.txt")), "old");

  AddRemote("n", "f-n", true, EntryState::Synced);
  AddRemote("n/x.txt", "f-x.txt");
  handler_->HandleOperation(Op(OperationAction::Create, "n/x.txt"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("n/x.txt"));
}

// An operation the plan makes with no report of its own (an item of a
// folder brought back) has no sequence. Its retry takes that of the item's
// record on its side: stored with none, the retry read back as a damaged
// row, was dropped, and the whole tree was scanned again in the middle of
// a sync, its late reports meeting the changes made since.
TEST_F(DownloadHandlerTest, RetryOfAnOperationWithNoSequenceTakesItsRecords) {
  WriteFile(P("up.txt"), "u");
  AddLocal("up.txt");
  auto up = Local("up.txt");
  ASSERT_NE(up, nullptr);
  up->SeqID = {4, 9};
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("up.txt"), up));
  AddRemote("down.txt", "f-down", false, EntryState::Synced);
  auto down = Remote("down.txt");
  ASSERT_NE(down, nullptr);
  down->SeqID = {5, 11};
  ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("down.txt"), down));
  struct Case {
    const char* name;
    syncoperation::SyncDirection dir;
    std::string rel, fileID;
    idgenerator::SequenceID want;
  };
  const Case cases[] = {
      {"upload", syncoperation::SyncDirection::Upload, "up.txt", up->ID, {4, 9}},
      {"download", syncoperation::SyncDirection::Download, "down.txt", "f-down", {5, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = Op(OperationAction::Create, c.rel);
    op->Direction = c.dir;
    op->FileID = c.fileID;
    op->SeqID = {};
    const auto retries = retry_->Events().size();
    handler_->Base().HandleFailedOperation(ctx_, op, oe::ErrOtherSideChangePending);
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    EXPECT_EQ(retry_->Events().back()->ID, c.want);
  }
}

// A cloud file new in a folder removed here, its removal not handled yet:
// the download waits, and its retry comes back as a cloud report that
// rewrites the cloud record. The retry carries the recorded hash of the
// revision it fetches, or the record would disagree with the fetched file
// for good; a record of another revision lends it nothing.
TEST_F(DownloadHandlerTest, RetryOfAWaitingDownloadCarriesTheRecordedHash) {
  const std::string kHash = "002E77CE9A8A0B7DEE00C8F7ED5786261C4249CA";
  struct Case {
    const char* name;
    std::string recordRevision;
    std::string wantHash;
  };
  const Case cases[] = {
      {"record of the revision fetched", "rev-f-new", kHash},
      {"record of a newer revision", "rev-later", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remote_->DeleteFileByPath(ctx_, P("d"));
    (void)local_->DeleteFileByPath(ctx_, P("d"));
    stdfs::create_directories(P("d"));
    AddLocal("d");
    stdfs::remove_all(P("d"));
    AddRemote("d", "f-d", true, EntryState::Synced);
    AddRemote("d/new", "f-new", false, EntryState::Downloading, "f-d");
    auto rec = Remote("d/new");
    ASSERT_NE(rec, nullptr);
    rec->Hash = kHash;
    rec->RevisionID = c.recordRevision;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("d/new"), rec));
    const auto retries = retry_->Events().size();
    handler_->HandleOperation(Op(OperationAction::Create, "d/new"));
    EXPECT_TRUE(tasks_->Created().empty());
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    const auto evt = retry_->Events().back();
    EXPECT_EQ(evt->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(evt->FileID, "f-new");
    EXPECT_EQ(evt->RevisionID, "rev-f-new");
    EXPECT_EQ(evt->Hash, c.wantHash);
  }
}

// A cloud edit of a file this side moved or removed, its change not gone up
// yet: fetched at the old place, the edit would stand there as a second
// file, and the move's report would find it in the record's place and send
// the moved file up anew. The edit waits for the change. A file whose local
// removal is handled already (no record left) comes down again as before.
TEST_F(DownloadHandlerTest, EditOfAFileMovedOrRemovedHereWaitsForThatChange) {
  enum class Here { MovedNotHandled, RemovedNotHandled, MovedNotGoneUp, RemovalHandled };
  struct Case {
    const char* name;
    Here here;
    bool waits;
  };
  const Case cases[] = {
      {"moved, report not handled", Here::MovedNotHandled, true},
      {"removed, report not handled", Here::RemovedNotHandled, true},
      {"moved, not gone up", Here::MovedNotGoneUp, true},
      {"removal handled", Here::RemovalHandled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("sub"));
    (void)local_->DeleteFileByPath(ctx_, P("sub"));
    (void)local_->DeleteFileByPath(ctx_, P("f.txt"));
    (void)remote_->DeleteFileByPath(ctx_, P("f.txt"));
    stdfs::create_directories(P("sub"));
    AddLocal("sub");
    WriteFile(P("f.txt"), "old");
    AddLocal("f.txt");
    auto rec = Local("f.txt");
    rec->RemoteRevisionID = "rev-synced";
    rec->RemoteModifyAt = 1000;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("f.txt"), rec));
    // The edit's report gave the cloud record the edit's revision.
    AddRemote("f.txt", "f-f.txt", false, EntryState::Downloading);
    auto cloud = Remote("f.txt");
    cloud->RevisionID = "rev-edit";
    cloud->Hash = "EDITED";
    cloud->RemoteModify = 2000;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), cloud));
    switch (c.here) {
      case Here::MovedNotHandled:
        stdfs::rename(P("f.txt"), P("sub/f.txt"));
        break;
      case Here::RemovedNotHandled:
        stdfs::remove(P("f.txt"));
        break;
      case Here::MovedNotGoneUp:
        stdfs::rename(P("f.txt"), P("sub/f.txt"));
        ASSERT_FALSE(local_->MoveFileByPath(ctx_, P("f.txt"), P("sub")));
        break;
      case Here::RemovalHandled:
        stdfs::remove(P("f.txt"));
        ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("f.txt")));
        break;
    }
    const auto retries = retry_->Events().size();
    const auto downloads = tasks_->Created().size();
    auto op = Op(OperationAction::Modify, "f.txt");
    op->RevisionID = "rev-edit";
    handler_->HandleOperation(op);
    EXPECT_FALSE(stdfs::exists(P("f.txt")));
    if (c.waits) {
      EXPECT_EQ(tasks_->Created().size(), downloads);
      ASSERT_EQ(retry_->Events().size(), retries + 1);
      const auto& again = *retry_->Events().back();
      EXPECT_EQ(again.Path, P("f.txt"));
      EXPECT_EQ(again.FileID, "f-f.txt");
      EXPECT_EQ(again.RevisionID, "rev-edit");
      EXPECT_EQ(again.Hash, "EDITED");
      // Back at the revision the file here holds, so the cloud's next word
      // on the file (its report of the move) still brings the edit.
      auto back = Remote("f.txt");
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->RevisionID, "rev-synced");
      EXPECT_EQ(back->RemoteModify, 1000);
      EXPECT_EQ(back->State, EntryState::Synced);
    } else {
      EXPECT_EQ(retry_->Events().size(), retries);
      ASSERT_EQ(tasks_->Created().size(), downloads + 1);
      EXPECT_EQ(tasks_->Created().back().LocalPath, P("f.txt"));
    }
    if (c.here == Here::MovedNotHandled || c.here == Here::MovedNotGoneUp) {
      EXPECT_EQ(ReadFile(P("sub/f.txt")), "old");
    }
  }
}

// A local folder renamed onto the name of a folder new in the cloud, its
// rename not handled yet: the cloud's folder and what it holds wait for the
// rename (which then meets the cloud's name and steps aside) rather than
// take the renamed folder for theirs or land in it.
TEST_F(DownloadHandlerTest, CloudFolderOnANameALocalFolderWasRenamedToWaitsForTheRename) {
  stdfs::create_directories(P("d"));
  AddLocal("d");
  WriteFile(P("d/x"), "x");
  AddLocal("d/x");
  stdfs::rename(P("d"), P("n"));
  AddRemote("n", "f-n", true);
  AddRemote("n/y", "f-y", false, EntryState::WaitToDownload, "f-n");
  struct Case {
    const char* name;
    SyncOperationPtr op;
  };
  const Case cases[] = {
      {"the folder", Op(OperationAction::Create, "n", true)},
      {"a file in it", Op(OperationAction::Create, "n/y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retries = retry_->Events().size();
    handler_->HandleOperation(c.op);
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    EXPECT_EQ(retry_->Events().back()->Path, c.op->LocalPath);
  }
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_EQ(Local("n"), nullptr);
  ASSERT_NE(Local("d"), nullptr);
  EXPECT_EQ(Local("d")->RemoteFileID, "f-d");
  EXPECT_FALSE(stdfs::exists(P("n/y")));

  // Once the rename has stepped aside, the cloud's folder comes down.
  stdfs::rename(P("n"), P("n(vm)"));
  handler_->HandleOperation(Op(OperationAction::Create, "n", true));
  ASSERT_NE(Local("n"), nullptr);
  EXPECT_EQ(Local("n")->RemoteFileID, "f-n");
  EXPECT_NE(Local("n")->ID, Local("d")->ID);
}

// A folder made here can get an inode number a record elsewhere still
// holds: that record's file was replaced (a download landed on a new
// number, say) and its report is still to come. The folder gets its
// record, and the other record sets the number aside; before, the folder
// was left without one and a move into it failed for good.
TEST_F(DownloadHandlerTest, FolderMadeOnANumberARecordElsewhereHoldsGetsItsRecord) {
  stdfs::create_directories(P("n"));
  const std::string number = std::to_string(fs::Lstat(P("n"))->Inode);
  WriteFile(P("f.txt"), "f");
  AddLocal("f.txt");
  auto stale = std::make_shared<LocalSnapshotEntry>(*Local("f.txt"));
  stale->ID = number;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("f.txt"), stale));
  auto made = std::make_shared<LocalSnapshotEntry>();
  made->ID = number;
  made->Name = "n";
  made->Type = EntryType::Dir;
  made->RemoteFileID = "f-n";
  made->State = EntryState::Synced;
  auto added = AddRecordOfAFolderMadeHere(ctx_, *local_, log::GetDefaultLogger(), P("n"), made);
  ASSERT_TRUE(added) << added.error().ErrorChain();
  EXPECT_FALSE(*added);
  ASSERT_NE(Local("n"), nullptr);
  EXPECT_EQ(Local("n")->ID, number);
  EXPECT_EQ(Local("n")->RemoteFileID, "f-n");
  ASSERT_NE(Local("f.txt"), nullptr);
  EXPECT_EQ(Local("f.txt")->ID, snapshot::SetAsideLocalID(number));
  EXPECT_EQ(Local("f.txt")->RemoteFileID, "f-f.txt");
}

// The downloader asks before it makes a missing folder of a download's
// target. One recorded here (its local rename not handled yet) or listed
// nowhere (the rename went up) was renamed or moved since the task was
// made: the download is refused, and the file's change comes round again as
// a retry that names its cloud folder, so it lands wherever that folder is
// by then. A folder the cloud lists and this side does not record is made
// (new from the cloud, or one whose local delete the cloud refused).
TEST_F(DownloadHandlerTest, DownloadMakesAGoneFolderOnlyWhenItIsNewFromTheCloud) {
  // Renamed here, the rename not handled yet: the record still names it.
  stdfs::create_directories(P("r1"));
  AddLocal("r1");
  AddRemote("r1", "f-r1", true, EntryState::Synced);
  AddRemote("r1/x.txt", "f-x1", false, EntryState::Downloading, "f-r1");
  stdfs::rename(P("r1"), P("r1b"));
  // Deleted here, the cloud refused the delete: listed still, not recorded.
  AddRemote("r2", "f-r2", true, EntryState::Synced);
  AddRemote("r2/x.txt", "f-x2", false, EntryState::Downloading, "f-r2");
  // Renamed here and gone up: neither side lists the old name.
  AddRemote("r3b", "f-r3", true, EntryState::Synced);
  AddRemote("r3b/x.txt", "f-x3", false, EntryState::Downloading, "f-r3");
  // New in the cloud, two levels, neither made yet.
  AddRemote("n1", "f-n1", true, EntryState::Downloading);
  AddRemote("n1/n2", "f-n2", true, EntryState::Downloading);
  AddRemote("n1/n2/x.txt", "f-x4", false, EntryState::Downloading, "f-n2");
  // New in the cloud inside a folder renamed here.
  stdfs::create_directories(P("g"));
  AddLocal("g");
  AddRemote("g", "f-g", true, EntryState::Synced);
  AddRemote("g/n", "f-gn", true, EntryState::Downloading);
  AddRemote("g/n/x.txt", "f-x5", false, EntryState::Downloading, "f-gn");
  stdfs::rename(P("g"), P("g2"));
  struct Case {
    const char* name;
    std::string file, fileID, parentID;
    bool made;
  };
  const Case cases[] = {
      {"renamed here, not handled", "r1/x.txt", "f-x1", "f-r1", false},
      {"delete refused by the cloud", "r2/x.txt", "f-x2", "", true},
      {"renamed here and gone up", "r3/x.txt", "f-x3", "f-r3", false},
      {"new in the cloud", "n1/n2/x.txt", "f-x4", "", true},
      {"new in a folder renamed here", "g/n/x.txt", "f-x5", "f-gn", false},
      {"folder there", "r1b/y.txt", "f-y", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retries = retry_->Events().size();
    TransferReport t;
    t.TaskID = "d-1";
    t.Action = 2;
    t.LocalPath = P(c.file);
    t.CloudFileID = c.fileID;
    t.CloudRevisionID = "rev-" + c.fileID;
    t.SeqID = {1, 2};
    t.Size = 3;
    t.CustomInfo = "op-1";
    const auto err = handler_->Callback()->OnBeforeMakeFolder(t);
    EXPECT_EQ(!err, c.made) << err.Text();
    if (c.made) {
      EXPECT_EQ(retry_->Events().size(), retries);
      continue;
    }
    EXPECT_TRUE(err.Is(oe::ErrOtherSideChangePending)) << err.Text();
    EXPECT_FALSE(stdfs::exists(runtime::DirPath(P(c.file))));
    ASSERT_EQ(retry_->Events().size(), retries + 1);
    const auto evt = retry_->Events().back();
    EXPECT_EQ(evt->EventType, fsevent::EventType::RetryEvent);
    EXPECT_EQ(evt->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(evt->Action, fsevent::EventAction::Create);
    EXPECT_EQ(evt->FileID, c.fileID);
    EXPECT_EQ(evt->ParentFileID, c.parentID) << "the folder's id finds its place when the retry runs";
    EXPECT_EQ(evt->Path, P(c.file));
    EXPECT_TRUE(evt->ID.Equal(t.SeqID));
  }
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_TRUE(history_->Rows().empty());
}

TEST_F(DownloadHandlerTest, CreateFileOverALocalFolderRenamesTheCloudFile) {
  stdfs::create_directories(P("doc.txt"));
  AddRemote("doc.txt", "f-doc.txt");
  handler_->HandleOperation(Op(OperationAction::Create, "doc.txt"));
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "f-doc.txt");
  EXPECT_TRUE(std::regex_match(vesk_->Renames()[0].newName, std::regex(R"(doc\(cloud-[0-9a-f]{8}\)\.txt)")))
      << vesk_->Renames()[0].newName;
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_TRUE(stdfs::is_directory(P("doc.txt")));
}

// The cloud replaced a synced folder with a file of its name, and the
// folder's items went here first: the emptied folder gives the name up and
// the file comes down. A folder that still holds something, or that was
// never synced, stays, and the cloud's file steps aside.
TEST_F(DownloadHandlerTest, CreateFileOverTheEmptiedFolderItReplacedTakesTheName) {
  struct Case {
    const char* name;
    bool holdsAnItem;
    EntryState state;
    bool gives;
  };
  const Case cases[] = {
      {"emptied and synced", false, EntryState::Synced, true},
      {"still holds an item", true, EntryState::Synced, false},
      {"never synced", false, EntryState::WaitToUpload, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("d"));
    (void)local_->DeleteFileByPath(ctx_, P("d"));
    (void)remote_->DeleteFileByPath(ctx_, P("d"));
    stdfs::create_directories(P("d"));
    AddLocal("d", c.state);
    auto rec = Local("d");
    rec->RemoteFileID = "f-old-folder";
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("d"), rec));
    if (c.holdsAnItem) WriteFile(P("d/x"), "kept");
    AddRemote("d", "f-d");
    const auto tasksBefore = tasks_->Created().size();
    const auto renamesBefore = vesk_->Renames().size();
    handler_->HandleOperation(Op(OperationAction::Create, "d"));
    if (c.gives) {
      EXPECT_FALSE(stdfs::exists(P("d")));
      EXPECT_EQ(Local("d"), nullptr);
      ASSERT_EQ(tasks_->Created().size(), tasksBefore + 1);
      EXPECT_EQ(tasks_->Created().back().LocalPath, P("d"));
      EXPECT_EQ(vesk_->Renames().size(), renamesBefore);
    } else {
      EXPECT_TRUE(stdfs::is_directory(P("d")));
      EXPECT_EQ(tasks_->Created().size(), tasksBefore);
      EXPECT_EQ(vesk_->Renames().size(), renamesBefore + 1) << "the cloud's file steps aside";
    }
  }
}

TEST_F(DownloadHandlerTest, CreateFolderOverALocalFileKeepsTheFileUnderTheHostName) {
  WriteFile(P("pics.v1"), "mine");
  AddRemote("pics.v1", "f-pics.v1", true);
  handler_->HandleOperation(Op(OperationAction::Create, "pics.v1", true));
  const std::string host = *fs::RecordedHostname();
  EXPECT_EQ(ReadFile(P("pics(" + host + ").v1")), "mine");
  EXPECT_TRUE(stdfs::is_directory(P("pics.v1")));
  auto le = Local("pics.v1");
  ASSERT_TRUE(le);
  EXPECT_EQ(le->Type, EntryType::Dir);
  EXPECT_EQ(le->State, EntryState::Synced);
  EXPECT_EQ(le->ID, *fs::GetInodeString(P("pics.v1")));
  EXPECT_EQ(Remote("pics.v1")->State, EntryState::Synced);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Action, "Create");
  EXPECT_EQ(history_->Rows()[0].FileType, "dir");
  EXPECT_EQ(history_->Rows()[0].Error, "");
}

TEST_F(DownloadHandlerTest, CreateFolderWithAnEntryReplacesItAndLeavesTheCloudEntry) {
  stdfs::create_directories(P("d"));
  AddLocal("d", EntryState::WaitToUpload);
  AddRemote("d", "f-d", true);
  handler_->HandleOperation(Op(OperationAction::Create, "d", true));
  EXPECT_EQ(Local("d")->State, EntryState::Synced);
  EXPECT_EQ(Local("d")->SeqID, (idgenerator::SequenceID{3, 4}));
  EXPECT_EQ(Remote("d")->State, EntryState::WaitToDownload);
}

TEST_F(DownloadHandlerTest, DeleteKeepsWhatChangedLocally) {
  WriteFile(P("edited.txt"), "v1");
  AddLocal("edited.txt");
  // Changed after it was synchronised.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("edited.txt").c_str(), times, 0), 0);
  handler_->HandleOperation(Op(OperationAction::Delete, "edited.txt"));
  EXPECT_EQ(ReadFile(P("edited.txt")), "v1");
  EXPECT_EQ(Local("edited.txt"), nullptr);
  EXPECT_TRUE(Logged("ModTimeNotMatch"));
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].Action, "Delete");
  EXPECT_TRUE(bin_->Recycled().empty());
}

TEST_F(DownloadHandlerTest, DeleteMovesToTheTrashAndCancelsADownload) {
  WriteFile(P("old.txt"), "old");
  AddLocal("old.txt", EntryState::Downloading, "d-task");
  handler_->HandleOperation(Op(OperationAction::Delete, "old.txt"));
  EXPECT_FALSE(stdfs::exists(P("old.txt")));
  EXPECT_EQ(bin_->Recycled(), std::vector<std::string>{P("old.txt")});
  EXPECT_EQ(Local("old.txt"), nullptr);
  ASSERT_EQ(tasks_->Cancelled().size(), 1u);
  EXPECT_EQ(tasks_->Cancelled()[0].first, components::TransferAction::Download);
  EXPECT_EQ(tasks_->Cancelled()[0].second.rfind("d-", 0), 0u);
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
}

TEST_F(DownloadHandlerTest, DeleteSkipsUploadsAndToleratesVanishedItems) {
  WriteFile(P("up.txt"), "up");
  AddLocal("up.txt", EntryState::Uploading);
  handler_->HandleOperation(Op(OperationAction::Delete, "up.txt"));
  EXPECT_TRUE(stdfs::exists(P("up.txt")));
  EXPECT_NE(Local("up.txt"), nullptr);
  EXPECT_TRUE(Logged("SkipDeleteUploadingFile"));

  WriteFile(P("gone.txt"), "x");
  AddLocal("gone.txt");
  stdfs::remove(P("gone.txt"));
  handler_->HandleOperation(Op(OperationAction::Delete, "gone.txt"));
  EXPECT_EQ(Local("gone.txt"), nullptr);
  EXPECT_EQ(HistoryErrors(), (std::vector<std::string>{"", ""}));
}

// The cloud's delete of a folder, dated by its trash time, against what the
// folder holds locally: anything changed after that time keeps the folder,
// which loses its records and goes up again with what changed through a
// local create; what the delete covered goes to the recycle bin.
TEST_F(DownloadHandlerTest, FolderDeleteKeepsAFolderChangedAfterIt) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    std::function<void()> change;  // on d, which holds a synced d/f.txt
    bool kept;
    bool fileKept;  // d/f.txt itself changed: it stays with the folder
  };
  auto sentAt = [this](const char* rel, std::int64_t at) { return [=, this] { SentUpAt(rel, at); }; };
  const Case cases[] = {
      {"nothing changed since", sentAt("d/f.txt", kDeletedAt - 1), false, false},
      {"a file this engine sent up after the delete", sentAt("d/f.txt", kDeletedAt + 1), true, true},
      {"a file edited since its sync",
       [this] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, P("d/f.txt").c_str(), times, 0), 0);
       },
       true, true},
      {"a file still going up",
       [this] {
         WriteFile(P("d/up.txt"), "up");
         AddLocal("d/up.txt", EntryState::Uploading);
       },
       true, false},
      {"a new file without a record", [this] { WriteFile(P("d/new.txt"), "new"); }, true, false},
      {"a deeper file sent up after the delete",
       [this, sentAt] {
         stdfs::create_directories(P("d/s"));
         AddLocal("d/s");
         WriteFile(P("d/s/x.txt"), "x");
         AddLocal("d/s/x.txt");
         sentAt("d/s/x.txt", kDeletedAt + 1)();
       },
       true, false},
      {"only a working file and a hidden one without records",
       [this] {
         WriteFile(P("d/.~part"), "w");
         WriteFile(P("d/.hidden"), "h");
       },
       false, false},
  };
  auto notify = NotifyLocalChanges();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("d"));
    (void)local_->DeleteFileByPath(ctx_, P("d"));
    stdfs::create_directories(P("d"));
    AddLocal("d");
    WriteFile(P("d/f.txt"), "f");
    AddLocal("d/f.txt");
    c.change();
    const auto before = notify->Events().size();
    auto op = Op(OperationAction::Delete, "d", true);
    op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
    handler_->HandleOperation(op);
    EXPECT_EQ(Local("d"), nullptr);
    EXPECT_EQ(Local("d/f.txt"), nullptr);
    EXPECT_EQ(stdfs::exists(P("d")), c.kept);
    EXPECT_EQ(stdfs::exists(P("d/f.txt")), c.fileKept);
    ASSERT_EQ(notify->Events().size(), before + (c.kept ? 1 : 0));
    if (c.kept) {
      const auto& e = *notify->Events().back();
      EXPECT_EQ(e.Action, fsevent::EventAction::Create);
      EXPECT_EQ(e.EventSource, fsevent::EventSource::Local);
      EXPECT_TRUE(e.IsDir());
      EXPECT_EQ(e.Path, P("d"));
      EXPECT_EQ(e.FileID, *fs::GetInodeString(P("d")));
    }
  }
}

// The cloud's folder delete reaches the handler item by item, the folder
// last. The first item's delete that finds the folder changed after the
// delete brings the folder back with what changed, and what the delete
// covered goes; an unchanged folder goes item by item. A file the cloud
// deleted on its own that this engine sent up again after the delete stays
// and goes up again.
TEST_F(DownloadHandlerTest, ItemDeletesOfAFolderChangedAfterTheDeleteBringBackWhatChanged) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = NotifyLocalChanges();
  auto deleted = [&](const std::string& rel, bool dir) {
    auto op = Op(OperationAction::Delete, rel, dir);
    op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
    handler_->HandleOperation(op);
  };
  for (const bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "changed after the delete" : "unchanged");
    const std::string d = changed ? "d" : "u";
    stdfs::create_directories(P(d));
    AddLocal(d);
    for (const char* name : {"/f.txt", "/g.txt"}) {
      WriteFile(P(d + name), name);
      AddLocal(d + name);
      SentUpAt(d + name, kDeletedAt - 1);
    }
    if (changed) SentUpAt(d + "/f.txt", kDeletedAt + 1);
    const auto before = notify->Events().size();
    deleted(d + "/g.txt", false);
    EXPECT_FALSE(stdfs::exists(P(d + "/g.txt")));
    deleted(d + "/f.txt", false);
    deleted(d, true);
    EXPECT_EQ(stdfs::exists(P(d + "/f.txt")), changed);
    EXPECT_FALSE(stdfs::exists(P(d + "/g.txt"))) << "the delete covered it";
    EXPECT_EQ(Local(d), nullptr);
    EXPECT_EQ(Local(d + "/f.txt"), nullptr);
    ASSERT_EQ(notify->Events().size(), before + (changed ? 1 : 0));
    if (changed) {
      EXPECT_EQ(notify->Events().back()->Path, P(d));
    }
  }

  // On its own: the parent is still listed in the cloud.
  AddRemote("p", "f-p", true, EntryState::Synced);
  stdfs::create_directories(P("p"));
  AddLocal("p");
  WriteFile(P("p/s.txt"), "sent again");
  AddLocal("p/s.txt");
  SentUpAt("p/s.txt", kDeletedAt + 1);
  deleted("p/s.txt", false);
  EXPECT_EQ(ReadFile(P("p/s.txt")), "sent again");
  EXPECT_EQ(Local("p/s.txt"), nullptr);
  EXPECT_NE(Local("p"), nullptr);
  ASSERT_FALSE(notify->Events().empty());
  EXPECT_EQ(notify->Events().back()->Path, P("p/s.txt"));
  EXPECT_FALSE(notify->Events().back()->IsDir());
}

// A folder the cloud deleted that stays for a change deep inside: every
// item holding only what the delete covered goes (a folder of such items
// whole), what changed stays, as do items the engine never syncs and a
// file still coming down.
TEST_F(DownloadHandlerTest, AFolderThatStaysForAChangeInsideLetsWhatTheDeleteCoveredGo) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = NotifyLocalChanges();
  for (const char* dir : {"d", "d/a", "d/b"}) {
    stdfs::create_directories(P(dir));
    AddLocal(dir);
  }
  for (const char* file : {"d/a/x.txt", "d/b/old.txt", "d/y.txt"}) {
    WriteFile(P(file), file);
    AddLocal(file);
  }
  auto coming = Local("d/y.txt");
  coming->State = EntryState::WaitToDownload;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("d/y.txt"), coming));
  WriteFile(P("d/b/new.txt"), "new here");  // no record yet
  WriteFile(P("d/.hidden"), "never synced");
  const auto before = notify->Events().size();

  auto op = Op(OperationAction::Delete, "d/a/x.txt", false);
  op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
  handler_->HandleOperation(op);

  EXPECT_FALSE(stdfs::exists(P("d/a")));
  EXPECT_FALSE(stdfs::exists(P("d/b/old.txt")));
  EXPECT_EQ(ReadFile(P("d/b/new.txt")), "new here");
  EXPECT_EQ(ReadFile(P("d/.hidden")), "never synced");
  EXPECT_EQ(ReadFile(P("d/y.txt")), "d/y.txt");
  EXPECT_EQ(Local("d"), nullptr) << "the folder goes up again";
  ASSERT_EQ(notify->Events().size(), before + 1);
  EXPECT_EQ(notify->Events().back()->Path, P("d"));
}

// Deletes the turn kept for items of a folder that stays for a change made
// in it here (its own delete yielded): each item goes on its own, the
// folder's new file does not bring the folder back whole. A folder among
// them still stays when something in it changed since.
TEST_F(DownloadHandlerTest, ItemDeletesInAFolderThatStaysTakeOnlyTheItem) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = NotifyLocalChanges();
  auto deleted = [&](const std::string& rel, bool dir) {
    auto op = Op(OperationAction::Delete, rel, dir);
    op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
    op->InFolderThatStays = true;
    handler_->HandleOperation(op);
  };
  for (const char* dir : {"d", "d/sub", "d/busy"}) {
    stdfs::create_directories(P(dir));
    AddLocal(dir);
  }
  for (const char* file : {"d/old.txt", "d/sub/f.txt", "d/busy/b.txt"}) {
    WriteFile(P(file), file);
    AddLocal(file);
    SentUpAt(file, kDeletedAt - 1);
  }
  WriteFile(P("d/new.txt"), "new here");
  AddLocal("d/new.txt");
  SentUpAt("d/new.txt", kDeletedAt + 1);
  WriteFile(P("d/busy/late.txt"), "written since");
  AddLocal("d/busy/late.txt");
  SentUpAt("d/busy/late.txt", kDeletedAt + 1);
  const auto before = notify->Events().size();

  deleted("d/old.txt", false);
  deleted("d/sub/f.txt", false);
  deleted("d/sub", true);
  EXPECT_FALSE(stdfs::exists(P("d/old.txt")));
  EXPECT_FALSE(stdfs::exists(P("d/sub")));
  EXPECT_EQ(Local("d/old.txt"), nullptr);
  EXPECT_EQ(Local("d/sub"), nullptr);
  EXPECT_EQ(ReadFile(P("d/new.txt")), "new here");
  EXPECT_NE(Local("d"), nullptr) << "the folder's records stay";
  EXPECT_NE(Local("d/new.txt"), nullptr);
  EXPECT_EQ(notify->Events().size(), before) << "nothing is sent up again";

  deleted("d/busy", true);
  EXPECT_EQ(ReadFile(P("d/busy/late.txt")), "written since");
  EXPECT_FALSE(stdfs::exists(P("d/busy/b.txt"))) << "the delete covered it";
  ASSERT_EQ(notify->Events().size(), before + 1);
  EXPECT_EQ(notify->Events().back()->Path, P("d/busy"));
}

// A folder moved here whose move has not reached the cloud records yet
// (they hold it at its old place) is not the folder the cloud deleted when
// a folder inside it goes: only that inner folder is weighed, and what the
// moved folder holds beside it stays synced.
TEST_F(DownloadHandlerTest, ItemDeletesInAFolderMovedHereWeighOnlyTheDeletedFolder) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = NotifyLocalChanges();
  // The cloud records: b, and the moved folder still at its old place "a".
  AddRemote("b", "f-b", true, EntryState::Synced);
  AddRemote("a", "f-d.txt", true, EntryState::Synced);
  for (const char* dir : {"b", "b/d.txt", "b/d.txt/in"}) {
    stdfs::create_directories(P(dir));
    AddLocal(dir);
  }
  WriteFile(P("b/d.txt/x"), "x");
  AddLocal("b/d.txt/x");
  WriteFile(P("b/d.txt/in/f"), "f");
  AddLocal("b/d.txt/in/f");
  // x went up after the folder "in" was made in the cloud.
  auto x = Local("b/d.txt/x");
  x->RemoteModifyAt = kDeletedAt + 1;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("b/d.txt/x"), x));
  for (const auto& [rel, dir] : {std::pair{"b/d.txt/in/f", false}, std::pair{"b/d.txt/in", true}}) {
    auto op = Op(OperationAction::Delete, rel, dir);
    op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
    handler_->HandleOperation(op);
  }
  EXPECT_FALSE(stdfs::exists(P("b/d.txt/in")));
  EXPECT_EQ(ReadFile(P("b/d.txt/x")), "x");
  EXPECT_NE(Local("b/d.txt"), nullptr);
  EXPECT_NE(Local("b/d.txt/x"), nullptr);
  EXPECT_EQ(Local("b/d.txt/in"), nullptr);
  EXPECT_TRUE(notify->Events().empty());
}

// A cloud move of a file still going up, reported before the upload's
// completion was taken, reaches the handler as the download at the new place
// and the delete of the old one; the completion dated the record after the
// move. The old place holds the bytes the moved cloud file holds: it is
// emptied, not kept to go up again beside it. Anything else at the old place
// stays.
TEST_F(DownloadHandlerTest, DeleteOfAMovedFilesOldPlaceDatedLaterByItsUploadEmptiesIt) {
  constexpr std::int64_t kMovedAt = 1'700'000'000'000'000'000;
  auto notify = NotifyLocalChanges();
  struct Case {
    const char* name;
    bool cloudHoldsItElsewhere;
    const char* cloudHash;
    bool kept;
  };
  const Case cases[] = {
      {"moved on with the same bytes", true, "HASH-U", false},
      {"moved on with other bytes", true, "HASH-OTHER", true},
      {"deleted in the cloud", false, "HASH-U", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "a" + std::to_string(++n), rel = dir + "/u.txt";
    stdfs::create_directories(P(dir));
    AddLocal(dir);
    AddRemote(dir, "f-" + dir, true, EntryState::Synced);
    WriteFile(P(rel), "going up");
    AddLocal(rel);
    auto rec = Local(rel);
    rec->Hash = "HASH-U";
    rec->RemoteModifyAt = kMovedAt + 1;  // the upload completed after the move
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), rec));
    if (c.cloudHoldsItElsewhere) {
      const std::string to = "b" + std::to_string(n);
      AddRemote(to, "f-" + to, true, EntryState::Synced);
      AddRemote(to + "/u.txt", "f-u.txt", false, EntryState::Synced);
      auto moved = Remote(to + "/u.txt");
      moved->Hash = c.cloudHash;
      ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(to + "/u.txt"), moved));
    }
    auto op = Op(OperationAction::Delete, rel);
    op->RemoteModify = runtime::Time::FromUnixNano(kMovedAt);
    handler_->HandleOperation(op);
    EXPECT_EQ(stdfs::exists(P(rel)), c.kept);
    if (c.cloudHoldsItElsewhere) {
      ASSERT_TRUE(remote_->DeleteFileByPath(ctx_, P("b" + std::to_string(n) + "/u.txt")));
    }
  }
}

// A kept item goes up as new, so its old cloud id is remembered as
// deleted at the delete's time: a late report of the trashed one (a feed
// read again after a pause) must not bind the item to it again. A folder
// kept by an item's delete is known by its record; an item deleted as
// usual, or one the cloud records still hold elsewhere (the delete a move
// leaves behind), is not remembered.
TEST_F(DownloadHandlerTest, KeptItemsCloudIDsAreRememberedAsDeletedAtTheDelete) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  handler_->SetLocalNotifyQueue(
      std::make_shared<handlertest::RecordingQueue>(),
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  struct Case {
    const char* name;
    const char* deleted;  // the op's item, below the case's folder "d<n>"
    bool dir;
    bool newFile;      // a file made here in the folder after the delete
    bool stillListed;  // the cloud records hold the folder's id elsewhere
    bool remembered;
  };
  const Case cases[] = {
      {"the folder's own delete keeps it", "", true, true, false, true},
      {"an item's delete keeps the folder", "/f.txt", false, true, false, true},
      {"an unchanged folder goes", "", true, false, false, false},
      {"a folder the cloud still holds elsewhere", "", true, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = "d" + std::to_string(n++), id = "f-" + d;
    stdfs::create_directories(P(d));
    AddLocal(d);
    WriteFile(P(d + "/f.txt"), "f");
    AddLocal(d + "/f.txt");
    if (c.newFile) WriteFile(P(d + "/new.txt"), "new");
    if (c.stillListed) AddRemote("elsewhere-" + d, id, true, EntryState::Synced);
    auto op = Op(OperationAction::Delete, d + c.deleted, c.dir);
    op->RemoteModify = runtime::Time::FromUnixNano(kDeletedAt);
    handler_->HandleOperation(op);
    EXPECT_EQ(stdfs::exists(P(d + "/new.txt")), c.newFile);
    EXPECT_FALSE(stdfs::exists(P(d + "/f.txt"))) << "the delete covered it";
    EXPECT_EQ(deleted_->Covers(id, kDeletedAt), c.remembered);
    EXPECT_FALSE(deleted_->Covers(id, kDeletedAt + 1));
  }
}

TEST(DownloadTaskRequestTest, TempPathStaysBesideTheTarget) {
  DownloadTaskRequest t;
  t.LocalPath = "/m/" + std::string(200, 'a');
  const std::string id = t.TaskID();
  EXPECT_EQ(t.TempPath(), t.LocalPath + "." + id + ".download");
  t.LocalPath = "/m/" + std::string(230, 'a');  // 260 characters or more with the suffix
  EXPECT_EQ(t.TempPath(), "/m/" + t.TaskID() + ".download");
  t.LocalPath = std::string(40, '/') + "x";
  EXPECT_EQ(runtime::DirPath(t.TempPath()), runtime::DirPath(t.LocalPath));
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
