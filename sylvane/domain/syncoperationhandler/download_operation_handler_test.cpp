#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncoperationhandler/backup_download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/handler_fakes_test_util.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::EntryType;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;
using syncoperation::SyncOperation;

void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadHandlerTest : public testutil::TempDirTest {
 protected:
  DownloadHandlerTest() : TempDirTest("dlhandler", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = (dir_ / "root").string();
    outside_ = (dir_ / "outside").string();
    stdfs::create_directories(root_);
    stdfs::create_directories(outside_);
    bin_ = std::make_shared<handlertest::FolderRecycleBin>((dir_ / "trash").string());
    auto lroot = std::make_shared<LocalSnapshotEntry>();
    lroot->ID = *fs::GetInodeString(root_);
    lroot->Name = root_;
    lroot->Type = EntryType::Dir;
    lroot->State = EntryState::Synced;
    local_ = snapshot::NewSnapshot<LocalSnapshotEntry>(
        lroot, std::make_shared<treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
    auto rroot = std::make_shared<RemoteSnapshotEntry>();
    rroot->ID = "cloud-root";
    rroot->Name = root_;
    rroot->Type = EntryType::Dir;
    rroot->State = EntryState::Synced;
    remote_ = snapshot::NewSnapshot<RemoteSnapshotEntry>(
        rroot, std::make_shared<treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
    handler_ = std::make_unique<DownloadOperationHandler>(Parts(), bin_);
    handler_->Base().SetHistoryRepo(history_);
  }

  HandlerParts Parts() {
    HandlerParts p;
    p.ctx = runtime::Context::Background(clock_);
    p.rmtSnapshot = remote_;
    p.localSnapshot = local_;
    p.taskManager = tasks_;
    p.vesk = vesk_;
    p.doneQueue = done_;
    p.retryQueue = retry_;
    p.logger = log::GetDefaultLogger();
    p.rootPath = root_;
    p.deletedCloudIDs = deleted_;
    return p;
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // A local entry for what is on disk at rel (its real time and inode).
  void AddLocal(const std::string& rel, EntryState state = EntryState::Synced, std::string taskID = "") {
    auto info = fs::Lstat(P(rel));
    ASSERT_TRUE(info) << rel;
    auto e = std::make_shared<LocalSnapshotEntry>();
    e->ID = std::to_string(info->Inode);
    e->Name = runtime::BaseName(rel);
    e->LocalModify = info->ModTime.UnixNano();
    e->Size = info->IsDir ? 0 : info->Size;
    e->Type = info->IsDir ? EntryType::Dir : EntryType::File;
    e->State = state;
    e->TaskID = std::move(taskID);
    e->RemoteFileID = "f-" + e->Name;
    e->SeqID = {1, 1};
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
  }
  void AddRemote(const std::string& rel, const std::string& id, bool dir = false,
                 EntryState state = EntryState::WaitToDownload, const std::string& parentID = "") {
    auto e = std::make_shared<RemoteSnapshotEntry>();
    e->ID = id;
    e->ParentID = parentID;
    e->Name = runtime::BaseName(rel);
    e->DriveID = "drive";
    e->RevisionID = "rev-" + id;
    e->Crc64 = "123";
    e->Type = dir ? EntryType::Dir : EntryType::File;
    e->State = state;
    e->SeqID = {1, 2};
    ASSERT_FALSE(remote_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
  }
  std::shared_ptr<LocalSnapshotEntry> Local(const std::string& rel) {
    auto got = local_->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }
  std::shared_ptr<RemoteSnapshotEntry> Remote(const std::string& rel) {
    auto got = remote_->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }

  SyncOperationPtr Op(OperationAction action, const std::string& rel, bool dir = false, const std::string& from = "") {
    auto op = std::make_shared<SyncOperation>();
    op->ID = "op-1";
    op->EventID = "cn-1-1";
    op->Action = action;
    op->Direction = SyncDirection::Download;
    op->LocalPath = P(rel);
    op->Name = runtime::BaseName(rel);
    if (!from.empty()) op->MoveFromPath = P(from);
    op->Type = dir ? 1 : 0;
    op->FileID = "f-" + op->Name;
    op->DriveID = "drive";
    op->RevisionID = "rev-f-" + op->Name;
    op->Size = 5;
    op->SeqID = {3, 4};
    return op;
  }

  bool Logged(const std::string& message) const {
    const auto msgs = logs_.sink().Messages();
    return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
  }
  std::vector<std::string> HistoryErrors() const {
    std::vector<std::string> out;
    for (const auto& r : history_->Rows()) out.push_back(r.Error);
    return out;
  }

  mutable testutil::ScopedLogCapture logs_;
  runtime::Context ctx_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::string root_, outside_;
  std::shared_ptr<LocalSnapshot> local_;
  std::shared_ptr<RemoteSnapshot> remote_;
  std::shared_ptr<handlertest::FakeTaskManager> tasks_ = std::make_shared<handlertest::FakeTaskManager>();
  std::shared_ptr<handlertest::FakeVesk> vesk_ = std::make_shared<handlertest::FakeVesk>();
  std::shared_ptr<handlertest::RecordingQueue> done_ = std::make_shared<handlertest::RecordingQueue>();
  std::shared_ptr<handlertest::RecordingQueue> retry_ = std::make_shared<handlertest::RecordingQueue>();
  std::shared_ptr<handlertest::FakeHistoryRepo> history_ = std::make_shared<handlertest::FakeHistoryRepo>();
  std::shared_ptr<handlertest::FolderRecycleBin> bin_;  // made in SetUp, inside the test's folder
  std::shared_ptr<snapshot::DeletedCloudIDs> deleted_ = std::make_shared<snapshot::DeletedCloudIDs>();
  std::unique_ptr<DownloadOperationHandler> handler_;
};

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
// which loses its records and goes up again whole through a local create.
TEST_F(DownloadHandlerTest, FolderDeleteKeepsAFolderChangedAfterIt) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    std::function<void()> change;  // on d, which holds a synced d/f.txt
    bool kept;
  };
  auto sentAt = [this](const char* rel, std::int64_t at) {
    return [=, this] {
      auto e = Local(rel);
      e->RemoteModifyAt = at;
      ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
    };
  };
  const Case cases[] = {
      {"nothing changed since", sentAt("d/f.txt", kDeletedAt - 1), false},
      {"a file this engine sent up after the delete", sentAt("d/f.txt", kDeletedAt + 1), true},
      {"a file edited since its sync",
       [this] {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, P("d/f.txt").c_str(), times, 0), 0);
       },
       true},
      {"a file still going up",
       [this] {
         WriteFile(P("d/up.txt"), "up");
         AddLocal("d/up.txt", EntryState::Uploading);
       },
       true},
      {"a new file without a record", [this] { WriteFile(P("d/new.txt"), "new"); }, true},
      {"a deeper file sent up after the delete",
       [this, sentAt] {
         stdfs::create_directories(P("d/s"));
         AddLocal("d/s");
         WriteFile(P("d/s/x.txt"), "x");
         AddLocal("d/s/x.txt");
         sentAt("d/s/x.txt", kDeletedAt + 1)();
       },
       true},
      {"only a working file and a hidden one without records",
       [this] {
         WriteFile(P("d/.~part"), "w");
         WriteFile(P("d/.hidden"), "h");
       },
       false},
  };
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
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
    EXPECT_EQ(stdfs::exists(P("d/f.txt")), c.kept);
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
// delete brings the folder back whole; an unchanged folder goes item by
// item. A file the cloud deleted on its own that this engine sent up again
// after the delete stays and goes up again.
TEST_F(DownloadHandlerTest, ItemDeletesOfAFolderChangedAfterTheDeleteBringItBackWhole) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  auto sentAt = [this](const std::string& rel, std::int64_t at) {
    auto e = Local(rel);
    e->RemoteModifyAt = at;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
  };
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
      sentAt(d + name, kDeletedAt - 1);
    }
    if (changed) sentAt(d + "/f.txt", kDeletedAt + 1);
    const auto before = notify->Events().size();
    deleted(d + "/g.txt", false);
    EXPECT_EQ(stdfs::exists(P(d + "/g.txt")), changed);
    deleted(d + "/f.txt", false);
    deleted(d, true);
    EXPECT_EQ(stdfs::exists(P(d + "/f.txt")), changed);
    EXPECT_EQ(stdfs::exists(P(d + "/g.txt")), changed);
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
  sentAt("p/s.txt", kDeletedAt + 1);
  deleted("p/s.txt", false);
  EXPECT_EQ(ReadFile(P("p/s.txt")), "sent again");
  EXPECT_EQ(Local("p/s.txt"), nullptr);
  EXPECT_NE(Local("p"), nullptr);
  ASSERT_FALSE(notify->Events().empty());
  EXPECT_EQ(notify->Events().back()->Path, P("p/s.txt"));
  EXPECT_FALSE(notify->Events().back()->IsDir());
}

// A folder moved here whose move has not reached the cloud records yet
// (they hold it at its old place) is not the folder the cloud deleted when
// a folder inside it goes: only that inner folder is weighed, and what the
// moved folder holds beside it stays synced.
TEST_F(DownloadHandlerTest, ItemDeletesInAFolderMovedHereWeighOnlyTheDeletedFolder) {
  constexpr std::int64_t kDeletedAt = 1'700'000'000'000'000'000;
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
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
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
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
    EXPECT_EQ(stdfs::exists(P(d + "/f.txt")), c.newFile);
    EXPECT_EQ(deleted_->Covers(id, kDeletedAt), c.remembered);
    EXPECT_FALSE(deleted_->Covers(id, kDeletedAt + 1));
  }
}

TEST_F(DownloadHandlerTest, RenameOfAMissingSourceBecomesADownload) {
  AddRemote("new.txt", "f-new.txt");
  handler_->HandleOperation(Op(OperationAction::Rename, "new.txt", false, "old.txt"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("new.txt"));
  EXPECT_TRUE(history_->Rows().empty());
}

// The cloud renames y to z while x was renamed over y here: the file at y
// now is x, whether or not the report of that rename was read first. The
// cloud's file comes down under its new name; x stays at y, for its own
// rename to go up. An edit of y saved through a new file is still y's.
TEST_F(DownloadHandlerTest, RenameOfAFileAnotherWasRenamedOverHereDownloadsIt) {
  struct Case {
    const char* name;
    bool overwritten;  // x renamed over y (else y saved anew through a new file)
    bool reportRead;   // the local report of that rename handled first
  };
  for (const Case c :
       {Case{"x over y", true, false}, Case{"x over y, report read", true, true}, Case{"y saved anew", false, false}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(P("d"));
    (void)local_->DeleteFileByPath(ctx_, P("d"));
    (void)remote_->DeleteFileByPath(ctx_, P("d"));
    stdfs::create_directories(P("d"));
    AddLocal("d");
    AddRemote("d", "f-d", true, EntryState::Synced);
    WriteFile(P("d/x"), "x");
    AddLocal("d/x");
    WriteFile(P("d/y"), "y");
    AddLocal("d/y");
    AddRemote("d/z", "f-y", false, EntryState::Synced);
    if (c.overwritten) {
      stdfs::rename(P("d/x"), P("d/y"));
    } else {
      WriteFile(P("d/y.new"), "y edited");
      stdfs::rename(P("d/y.new"), P("d/y"));
    }
    if (c.reportRead) {
      // As the local handler records a rename onto a taken name.
      auto x = Local("d/x");
      ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("d/x")));
      auto now = x->Clone();
      now->Name = "y";
      now->RemoteFileID.clear();
      now->State = EntryState::Uploading;
      ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("d/y"), now));
    }
    const auto created = tasks_->Created().size();
    auto op = Op(OperationAction::Rename, "d/z", false, "d/y");
    op->FileID = "f-y";
    handler_->HandleOperation(op);
    if (c.overwritten) {
      EXPECT_EQ(ReadFile(P("d/y")), "x");
      EXPECT_FALSE(stdfs::exists(P("d/z")));
      ASSERT_EQ(tasks_->Created().size(), created + 1);
      EXPECT_EQ(tasks_->Created().back().LocalPath, P("d/z"));
    } else {
      EXPECT_EQ(ReadFile(P("d/z")), "y edited");
      EXPECT_FALSE(stdfs::exists(P("d/y")));
    }
  }
}

TEST_F(DownloadHandlerTest, RenameOfAFolderWhoseOldPathHoldsAFileCreatesTheFolder) {
  WriteFile(P("A"), "file");
  AddLocal("A");
  AddRemote("B", "f-B", true);
  handler_->HandleOperation(Op(OperationAction::Rename, "B", true, "A"));
  EXPECT_TRUE(Logged("RenameChangeToCreate"));
  EXPECT_TRUE(stdfs::is_directory(P("B")));
  EXPECT_EQ(ReadFile(P("A")), "file");
}

TEST_F(DownloadHandlerTest, RenameAndMoveCarryTheItemAndBothEntries) {
  stdfs::create_directories(P("src"));
  WriteFile(P("src/f.txt"), "content");
  AddLocal("src");
  AddLocal("src/f.txt");
  AddRemote("src/g.txt", "f-g.txt");
  handler_->HandleOperation(Op(OperationAction::Rename, "src/g.txt", false, "src/f.txt"));
  EXPECT_EQ(ReadFile(P("src/g.txt")), "content");
  EXPECT_FALSE(stdfs::exists(P("src/f.txt")));
  auto le = Local("src/g.txt");
  ASSERT_TRUE(le) << ::testing::PrintToString(HistoryErrors());
  EXPECT_EQ(le->State, EntryState::Synced);
  EXPECT_EQ(Local("src/f.txt"), nullptr);
  EXPECT_EQ(Remote("src/g.txt")->State, EntryState::Synced);
  EXPECT_EQ(history_->Rows().back().Action, "Rename");
  // And a move of the folder into a new one.
  AddRemote("dst", "f-dst", true);
  AddRemote("dst/src", "f-src", true);
  stdfs::create_directories(P("dst"));
  AddLocal("dst");
  handler_->HandleOperation(Op(OperationAction::Move, "dst/src", true, "src"));
  EXPECT_EQ(ReadFile(P("dst/src/g.txt")), "content");
  EXPECT_NE(Local("dst/src/g.txt"), nullptr) << ::testing::PrintToString(HistoryErrors());
  EXPECT_EQ(Remote("dst/src")->State, EntryState::Synced);
  EXPECT_EQ(history_->Rows().back().Action, "Move");
}

// Another device renamed the file (a.txt to b.txt); before that report's
// rename ran here, this device's own move of the file went up under its
// name a.txt, which gave the cloud file that name back and put its record
// there. Renamed to b.txt now, the file would stay at a name the cloud no
// longer gives it, and the cloud's later reports of a.txt would find the
// record in place already: the two sides would differ for good.
TEST_F(DownloadHandlerTest, ARenameOvertakenByAMoveFromHereLeavesTheFileAtTheCloudsName) {
  stdfs::create_directories(P("d"));
  AddLocal("d");
  WriteFile(P("d/a.txt"), "moved here");
  AddLocal("d/a.txt");
  AddRemote("d/a.txt", "f-a.txt", false, EntryState::Synced);
  auto op = Op(OperationAction::Rename, "d/b.txt", false, "d/a.txt");
  op->FileID = "f-a.txt";
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("d/a.txt")), "moved here");
  EXPECT_FALSE(stdfs::exists(P("d/b.txt")));
  ASSERT_NE(Local("d/a.txt"), nullptr);
  EXPECT_EQ(Local("d/b.txt"), nullptr);
  EXPECT_NE(Remote("d/a.txt"), nullptr);
  EXPECT_TRUE(HistoryErrors().empty() || HistoryErrors().back().empty());
  // With the record at the new name, as the report left it, the file goes.
  ASSERT_FALSE(remote_->RenameFileByPath(ctx_, P("d/a.txt"), "b.txt"));
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("d/b.txt")), "moved here");
  EXPECT_FALSE(stdfs::exists(P("d/a.txt")));
  EXPECT_NE(Local("d/b.txt"), nullptr);
}

// The same when the edit's report was read before the cloud's rename came
// down (its upload waits for the rename): the record holds the edit's time
// and says it is still to go up. Recorded as synced, the edit never went up
// and a later cloud delete took it.
// A cloud move under a new name carries the file and its record whatever
// the two folders hold: a file of the new name in the old folder, one of
// the old name in the new folder, or both. A record left behind would have
// the watcher's report of the file's new place read as a move made here,
// and an edit still to go up would be taken for synced.
TEST_F(DownloadHandlerTest, MoveUnderANewNameCarriesTheRecordPastNamesHeldOnTheWay) {
  struct Case {
    const char* name;
    bool newNameInOldFolder;
    bool oldNameInNewFolder;
  };
  for (const Case c : {Case{"the new name held in the old folder", true, false},
                       Case{"the old name held in the new folder", false, true}, Case{"both held", true, true}}) {
    SCOPED_TRACE(c.name);
    for (const char* rel : {"d", "e"}) {
      stdfs::remove_all(P(rel));
      (void)local_->DeleteFileByPath(ctx_, P(rel));
      (void)remote_->DeleteFileByPath(ctx_, P(rel));
      stdfs::create_directories(P(rel));
      AddLocal(rel);
    }
    AddRemote("e/b.txt", "f-b.txt", false, EntryState::Synced);
    WriteFile(P("d/a.txt"), "moved");
    AddLocal("d/a.txt");
    if (c.newNameInOldFolder) {
      WriteFile(P("d/b.txt"), "stays in d");
      AddLocal("d/b.txt");
    }
    if (c.oldNameInNewFolder) {
      WriteFile(P("e/a.txt"), "stays in e");
      AddLocal("e/a.txt");
    }
    handler_->HandleOperation(Op(OperationAction::Move, "e/b.txt", false, "d/a.txt"));
    EXPECT_EQ(ReadFile(P("e/b.txt")), "moved");
    auto le = Local("e/b.txt");
    ASSERT_NE(le, nullptr) << ::testing::PrintToString(HistoryErrors());
    EXPECT_EQ(le->ID, std::to_string(fs::Lstat(P("e/b.txt"))->Inode));
    EXPECT_EQ(Local("d/a.txt"), nullptr);
    if (c.newNameInOldFolder) {
      EXPECT_EQ(ReadFile(P("d/b.txt")), "stays in d");
      EXPECT_NE(Local("d/b.txt"), nullptr);
    }
    if (c.oldNameInNewFolder) {
      EXPECT_EQ(ReadFile(P("e/a.txt")), "stays in e");
      EXPECT_NE(Local("e/a.txt"), nullptr);
    }
  }
}

TEST_F(DownloadHandlerTest, RenameOfAFileWhoseEditIsRecordedKeepsTheEditToGoUp) {
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  stdfs::create_directories(P("dst"));
  AddLocal("dst");
  for (const auto action : {OperationAction::Rename, OperationAction::Move}) {
    const bool rename = action == OperationAction::Rename;
    const std::string from = rename ? "f.txt" : "e.txt", to = rename ? "g.txt" : "dst/e.txt";
    SCOPED_TRACE(to);
    WriteFile(P(from), "edited here");
    AddLocal(from, EntryState::Uploading);
    AddRemote(to, "f-" + from);
    const auto events = notify->Events().size();
    handler_->HandleOperation(Op(action, to, false, from));
    EXPECT_EQ(HistoryErrors().back(), "");
    EXPECT_EQ(ReadFile(P(to)), "edited here");
    auto moved = Local(to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->State, EntryState::Uploading);
    ASSERT_EQ(notify->Events().size(), events + 1);
    EXPECT_EQ(notify->Events().back()->Path, P(to));
  }
}

// A cloud rename or move of a file edited here since its sync: the file
// goes to its new place with the edit, whose record keeps the synced time
// (the edit still reads as one) and whose create event sends the edit up as
// a change of the moved cloud file. Nothing is downloaded over it.
TEST_F(DownloadHandlerTest, RenameAndMoveOfALocallyEditedFileCarryTheEdit) {
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  stdfs::create_directories(P("dst"));
  AddLocal("dst");
  AddRemote("dst", "f-dst", true, EntryState::Synced);
  struct Case {
    const char* name;
    OperationAction action;
    std::string to;
    bool replaced;  // the edit wrote a new file over the old one (a new inode)
  };
  const Case cases[] = {
      {"rename", OperationAction::Rename, "g.txt", false},
      {"rename over a replaced file", OperationAction::Rename, "h.txt", true},
      {"move", OperationAction::Move, "dst/f.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("f.txt"), "synced");
    struct timespec synced[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("f.txt").c_str(), synced, 0), 0);
    AddLocal("f.txt");
    const auto before = *Local("f.txt");
    if (c.replaced) {
      WriteFile(P("f.new"), "edited here");
      stdfs::rename(P("f.new"), P("f.txt"));
    } else {
      WriteFile(P("f.txt"), "edited here");
    }
    struct timespec edited[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("f.txt").c_str(), edited, 0), 0);
    AddRemote(c.to, "f-" + runtime::BaseName(c.to));
    const auto events = notify->Events().size();
    const auto downloads = tasks_->Created().size();
    handler_->HandleOperation(Op(c.action, c.to, false, "f.txt"));
    EXPECT_EQ(HistoryErrors().back(), "");
    EXPECT_FALSE(stdfs::exists(P("f.txt")));
    EXPECT_EQ(ReadFile(P(c.to)), "edited here");
    EXPECT_EQ(tasks_->Created().size(), downloads);
    EXPECT_EQ(Local("f.txt"), nullptr);
    auto moved = Local(c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->LocalModify, before.LocalModify);
    EXPECT_EQ(moved->Size, before.Size);
    EXPECT_EQ(moved->ID, *fs::GetInodeString(P(c.to)));
    EXPECT_EQ(Remote(c.to)->State, EntryState::Synced);
    ASSERT_EQ(notify->Events().size(), events + 1);
    const auto& e = *notify->Events().back();
    EXPECT_EQ(e.Action, fsevent::EventAction::Create);
    EXPECT_EQ(e.EventSource, fsevent::EventSource::Local);
    EXPECT_FALSE(e.IsDir());
    EXPECT_EQ(e.Path, P(c.to));
    EXPECT_EQ(e.FileID, *fs::GetInodeString(P(c.to)));
    EXPECT_EQ(e.Size, 11);
  }
}

// A cloud rename or move changes no content: the record at the new place
// keeps the revision the file was synced with. An edit here, also one sent
// again while its first upload is under way, names that revision, so the
// service refuses it over another device's revision landed meanwhile
// instead of replacing that one. A record linked to another cloud file
// lends no revision to this one.
TEST_F(DownloadHandlerTest, RenameAndMoveKeepTheRevisionTheRecordWasSyncedWith) {
  stdfs::create_directories(P("dst"));
  AddLocal("dst");
  AddRemote("dst", "f-dst", true, EntryState::Synced);
  struct Case {
    const char* name;
    OperationAction action;
    std::string from, to;
    bool edited;  // the file was edited here since its sync
    bool linked;  // its record is linked to the renamed cloud file
    std::string want;
  };
  const Case cases[] = {
      {"rename", OperationAction::Rename, "a.txt", "a2.txt", false, true, "rev-synced"},
      {"rename of an edited file", OperationAction::Rename, "b.txt", "b2.txt", true, true, "rev-synced"},
      {"move of an edited file", OperationAction::Move, "c.txt", "dst/c.txt", true, true, "rev-synced"},
      {"rename of a record linked elsewhere", OperationAction::Rename, "d.txt", "d2.txt", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P(c.from), "synced");
    struct timespec synced[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P(c.from).c_str(), synced, 0), 0);
    AddLocal(c.from);
    auto rec = Local(c.from)->Clone();
    rec->RemoteFileID = c.linked ? "f-" + runtime::BaseName(c.to) : "f-other";
    rec->RemoteRevisionID = "rev-synced";
    rec->RemoteModifyAt = 1600000000000000000;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(c.from), rec));
    if (c.edited) {
      WriteFile(P(c.from), "edited here");
      struct timespec edited[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, P(c.from).c_str(), edited, 0), 0);
    }
    AddRemote(c.to, "f-" + runtime::BaseName(c.to));
    handler_->HandleOperation(Op(c.action, c.to, false, c.from));
    EXPECT_EQ(HistoryErrors().back(), "");
    auto moved = Local(c.to);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->RemoteFileID, "f-" + runtime::BaseName(c.to));
    EXPECT_EQ(moved->RemoteRevisionID, c.want);
    EXPECT_EQ(moved->RemoteModifyAt, c.linked ? 1600000000000000000 : 0);
  }
}

// Two cloud folders swapped their names: the plan parks one under a spare
// name first. The cloud holds it at its new place already, so there is no
// cloud record at the spare name; the park still succeeds, and the move on
// from there finds the item.
TEST_F(DownloadHandlerTest, ParkingUnderASpareNameNeedsNoCloudRecordThere) {
  stdfs::create_directories(P("a"));
  WriteFile(P("a/x"), "x");
  AddLocal("a");
  AddLocal("a/x");
  AddRemote("b", "f-a", true);
  handler_->HandleOperation(Op(OperationAction::Rename, "a.~1a2b3c4d", true, "a"));
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
  EXPECT_NE(Local("a.~1a2b3c4d"), nullptr);
  handler_->HandleOperation(Op(OperationAction::Rename, "b", true, "a.~1a2b3c4d"));
  EXPECT_EQ(HistoryErrors(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ReadFile(P("b/x")), "x");
  EXPECT_NE(Local("b/x"), nullptr);
  EXPECT_FALSE(stdfs::exists(P("a.~1a2b3c4d")));
}

// A park finds nothing to carry when the item left its name here before the
// pass ran (stepped aside as a conflict copy, say): nothing comes down under
// the spare name, and the item's own move on from there brings it down at
// its new place.
TEST_F(DownloadHandlerTest, ParkingAnItemGoneFromItsNameMakesNothingThere) {
  AddRemote("b.txt", "f-b.txt", false, EntryState::Synced);
  auto park = Op(OperationAction::Rename, "a.txt.~1a2b3c4d", false, "a.txt");
  park->FileID = "f-b.txt";
  park->Parks = true;
  handler_->HandleOperation(park);
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_EQ(Local("a.txt.~1a2b3c4d"), nullptr);
  handler_->HandleOperation(Op(OperationAction::Rename, "b.txt", false, "a.txt.~1a2b3c4d"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("b.txt"));
}

TEST_F(DownloadHandlerTest, MoveOntoATakenTargetKeepsBothAndDownloads) {
  stdfs::create_directories(P("dst"));
  WriteFile(P("a.txt"), "moving");
  WriteFile(P("dst/a.txt"), "the user's own");
  AddLocal("a.txt");
  AddRemote("dst/a.txt", "f-a.txt");
  handler_->HandleOperation(Op(OperationAction::Move, "dst/a.txt", false, "a.txt"));
  EXPECT_EQ(ReadFile(P("dst/a.txt")), "the user's own");
  EXPECT_EQ(ReadFile(P("a.txt")), "moving");
  EXPECT_TRUE(Logged("doMoveOp"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("dst/a.txt"));
}

// A cloud rename or move into a folder that this side moved or removed
// (its report not handled yet) waits for that change: the folder is not
// made again at its old place, where it would take the item and stand
// beside its new one (a crossed move would end as a folder inside itself).
// The item's cloud record goes back with it to wait. A folder only the
// cloud has is made for the item.
TEST_F(DownloadHandlerTest, MoveIntoAFolderMovedHereWaitsForThatChange) {
  struct Case {
    const char* name;
    OperationAction action;
    std::string to, from;
    bool dir, waits;
  };
  const Case cases[] = {
      {"folder moved into the one moving into it", OperationAction::Move, "a/b", "b", true, true},
      {"below a new folder in one moved here", OperationAction::Move, "a/n/b", "b", true, true},
      {"file renamed in a folder renamed here", OperationAction::Rename, "a/g.txt", "a/f.txt", false, true},
      {"conflict copy into a folder moved here", OperationAction::RenameToResolve, "a/h(host).txt", "b/h.txt", false,
       true},
      {"folder only the cloud has", OperationAction::Move, "n/b", "b", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a folder of its own.
    const std::string k = "k" + std::to_string(n++) + "/";
    stdfs::create_directories(P(k + "a"));
    stdfs::create_directories(P(k + "b"));
    WriteFile(P(k + "a/f.txt"), "f");
    WriteFile(P(k + "b/h.txt"), "h");
    AddLocal(k.substr(0, k.size() - 1));
    AddLocal(k + "a");
    AddLocal(k + "a/f.txt");
    AddLocal(k + "b");
    AddLocal(k + "b/h.txt");
    AddRemote(k.substr(0, k.size() - 1), "f-" + k, true, EntryState::Synced);
    AddRemote(k + "a", "f-a" + k, true, EntryState::Synced);
    AddRemote(k + "n", "f-n" + k, true, EntryState::Downloading);
    if (c.to.starts_with("a/n/")) AddRemote(k + "a/n", "f-an" + k, true, EntryState::Downloading);
    AddRemote(k + c.to, "f-" + k + runtime::BaseName(c.to), c.dir, EntryState::Downloading);
    // The local move has reached the disk, not the records.
    stdfs::rename(P(k + "a"), P(k + "b/a"));
    const auto retries = retry_->Events().size();
    auto op = Op(c.action, k + c.to, c.dir, k + c.from);
    op->FileID = "f-" + k + runtime::BaseName(c.to);
    handler_->HandleOperation(op);
    if (!c.waits) {
      EXPECT_TRUE(stdfs::exists(P(k + c.to + "/a/f.txt")));
      continue;
    }
    EXPECT_FALSE(stdfs::exists(P(k + "a"))) << "the folder moved here was made again";
    EXPECT_EQ(ReadFile(P(k + "b/a/f.txt")), "f");
    EXPECT_EQ(ReadFile(P(k + "b/h.txt")), "h");
    EXPECT_NE(Local(k + c.from), nullptr) << "the item's record moved without it";
    if (c.action != OperationAction::RenameToResolve) {
      // The cloud record waits with the item: the local change goes up
      // against the tree as this side has it, and the retry moves it.
      EXPECT_EQ(Remote(k + c.to), nullptr);
      const auto back = Remote(k + c.from);
      EXPECT_EQ(back ? back->ID : "", op->FileID);
    }
    EXPECT_EQ(retry_->Events().size(), retries + 1);
    if (retry_->Events().size() != retries + 1) continue;
    const auto evt = retry_->Events().back();
    EXPECT_EQ(evt->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(evt->Path, P(k + c.to));
    EXPECT_EQ(evt->MoveFromPath, P(k + c.from));
  }
}

// A folder deleted here whose trash the cloud refused (it held an item the
// cloud moved into it): the cloud's move into it makes it again, with a
// record linked to the cloud's folder, and the moved item's record follows.
// Without one the folder and the item in it read as new local changes.
TEST_F(DownloadHandlerTest, MoveIntoAFolderDeletedHereMakesTheCloudsFolderAgainWithItsRecord) {
  const std::vector<std::string> targets = {"b", "b/c"};
  int n = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const std::string k = "k" + std::to_string(n++);
    stdfs::create_directories(P(k + "/a"));
    WriteFile(P(k + "/a/f.txt"), "f");
    AddLocal(k);
    AddLocal(k + "/a");
    AddLocal(k + "/a/f.txt");
    const std::string inode = Local(k + "/a")->ID;
    AddRemote(k, "f-" + k, true, EntryState::Synced);
    std::string at = k;
    for (const auto& name : {std::string("b"), std::string("c")}) {
      at += "/" + name;
      AddRemote(at, "f-" + name + k, true, EntryState::Synced);
      if (at == k + "/" + target) break;
    }
    // The cloud's report moved the item's record already.
    AddRemote(at + "/a", "f-a" + k, true, EntryState::Synced);
    auto op = Op(OperationAction::Move, at + "/a", true, k + "/a");
    op->FileID = "f-a" + k;
    const auto retries = retry_->Events().size();
    handler_->HandleOperation(op);
    EXPECT_EQ(ReadFile(P(at + "/a/f.txt")), "f");
    EXPECT_FALSE(stdfs::exists(P(k + "/a")));
    EXPECT_EQ(retry_->Events().size(), retries);
    EXPECT_EQ(Local(k + "/a"), nullptr);
    const auto moved = Local(at + "/a");
    EXPECT_EQ(moved ? moved->ID : "", inode) << "the item's record did not follow it";
    EXPECT_NE(Local(at + "/a/f.txt"), nullptr);
    std::string dir = k;
    for (const auto& name : {std::string("b"), std::string("c")}) {
      dir += "/" + name;
      const auto made = Local(dir);
      ASSERT_NE(made, nullptr) << dir << " made again without its record";
      EXPECT_EQ(made->RemoteFileID, "f-" + name + k);
      EXPECT_EQ(made->State, EntryState::Synced);
      EXPECT_EQ(made->ID, *fs::GetInodeString(P(dir)));
      if (dir == at) break;
    }
  }
}

// A cloud rename of a file onto a name another file here holds (new, not
// reported yet, or gone up meanwhile as a file of its own) replaces
// nothing: the file and its cloud record stay at the old name, where the
// file's later changes find it (left at the new name, the other file's
// record took its place and the file's cloud delete never came down), and
// the rename is tried again later. A name held by the file's own record is
// a plain failure.
TEST_F(DownloadHandlerTest, RenameOntoATakenTargetFailsWithoutReplacing) {
  struct Case {
    const char* name;
    bool holderRecorded;
    std::string holderCloudID;
    bool waits;
  };
  const Case cases[] = {
      {"a new file holds the name", false, "", true},
      {"a file gone up as another cloud file holds it", true, "f-other", true},
      {"the file's own record holds it", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("case-") + std::to_string(&c - cases);
    const std::string id = "f-b-" + dir;
    stdfs::create_directories(P(dir));
    WriteFile(P(dir + "/a.txt"), "a");
    WriteFile(P(dir + "/b.txt"), "b");
    AddLocal(dir);
    AddLocal(dir + "/a.txt");
    if (c.holderRecorded) {
      AddLocal(dir + "/b.txt");
      auto held = Local(dir + "/b.txt");
      held->RemoteFileID = c.holderCloudID.empty() ? id : c.holderCloudID;
      ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(dir + "/b.txt"), held));
    }
    AddRemote(dir, "f-" + dir, true, EntryState::Synced);
    AddRemote(dir + "/b.txt", id);
    const auto retries = retry_->Events().size();
    const auto rows = HistoryErrors().size();
    auto op = Op(OperationAction::Rename, dir + "/b.txt", false, dir + "/a.txt");
    op->FileID = id;
    handler_->HandleOperation(op);
    EXPECT_EQ(ReadFile(P(dir + "/a.txt")), "a");
    EXPECT_EQ(ReadFile(P(dir + "/b.txt")), "b");
    if (c.waits) {
      EXPECT_EQ(retry_->Events().size(), retries + 1);
      EXPECT_EQ(HistoryErrors().size(), rows);
      ASSERT_NE(Remote(dir + "/a.txt"), nullptr);
      EXPECT_EQ(Remote(dir + "/a.txt")->ID, id);
      EXPECT_EQ(Remote(dir + "/b.txt"), nullptr);
    } else {
      EXPECT_EQ(retry_->Events().size(), retries);
      ASSERT_EQ(HistoryErrors().size(), rows + 1);
      EXPECT_EQ(HistoryErrors().back(), "ErrRenameLocalFileFailed");
    }
  }
}

TEST_F(DownloadHandlerTest, MoveWithAResolvedNameRenamesTheCloudItemToo) {
  stdfs::create_directories(P("dst"));
  AddLocal("dst");
  WriteFile(P("a.txt"), "a");
  AddLocal("a.txt");
  AddRemote("dst", "f-dst", true);
  AddRemote("dst/a (2).txt", "f-a.txt");
  auto op = Op(OperationAction::Move, "dst/a (2).txt", false, "a.txt");
  op->FileID = "f-a.txt";
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("dst/a (2).txt")), "a");
  ASSERT_NE(Local("dst/a (2).txt"), nullptr) << ::testing::PrintToString(HistoryErrors());
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].newName, "a (2).txt");
  EXPECT_TRUE(Logged("doMoveOp"));
}

// A cloud rename onto a name a new local folder took before its report was
// read: the renamed folder takes its conflict name here and in the cloud, and
// its cloud record leaves the name for the new folder. Failing left the old
// folder here for good, and its retry linked the new folder to its cloud id.
// A name held by a synced item is still refused (and a file's, below).
TEST_F(DownloadHandlerTest, RenameOntoANewLocalItemsNameStepsAsideOnBothSides) {
  stdfs::create_directories(P("d"));
  WriteFile(P("d/x"), "x");
  AddLocal("d");
  AddLocal("d/x");
  AddRemote("n", "f-d", true);
  AddRemote("n/x", "f-x");
  stdfs::create_directories(P("n"));  // made here, not reported yet
  auto op = Op(OperationAction::Rename, "n", true, "d");
  op->FileID = "f-d";
  handler_->HandleOperation(op);
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "f-d");
  const std::string aside = vesk_->Renames()[0].newName;
  EXPECT_TRUE(std::regex_match(aside, std::regex(R"(n\(cloud-[0-9a-f]{8}\))"))) << aside;
  EXPECT_TRUE(stdfs::is_empty(P("n")));
  EXPECT_EQ(ReadFile(P(aside + "/x")), "x");
  EXPECT_FALSE(stdfs::exists(P("d")));
  ASSERT_NE(Local(aside), nullptr);
  EXPECT_EQ(Local(aside)->RemoteFileID, "f-d");
  EXPECT_EQ(Remote("n"), nullptr);
  ASSERT_NE(Remote(aside + "/x"), nullptr);

  stdfs::create_directories(P("e"));
  AddLocal("e");
  stdfs::create_directories(P("m"));
  AddLocal("m");  // synced: its own cloud twin
  AddRemote("m2", "f-e", true);
  auto onto = Op(OperationAction::Rename, "m", true, "e");
  onto->FileID = "f-e";
  handler_->HandleOperation(onto);
  EXPECT_EQ(HistoryErrors().back(), "ErrRenameLocalFileFailed");
  EXPECT_TRUE(stdfs::exists(P("e")));
  EXPECT_EQ(vesk_->Renames().size(), 1u);
}

// The same for a cloud move into another folder onto a new local folder's
// name: it took the new folder for the moved one, which stayed here under its
// old name with all it held.
TEST_F(DownloadHandlerTest, MoveOntoANewLocalItemsNameStepsAsideOnBothSides) {
  stdfs::create_directories(P("d"));
  WriteFile(P("d/x"), "x");
  AddLocal("d");
  AddLocal("d/x");
  stdfs::create_directories(P("c"));
  AddLocal("c");
  AddRemote("c", "f-c", true);
  AddRemote("c/n", "f-d", true);
  AddRemote("c/n/x", "f-x");
  stdfs::create_directories(P("c/n"));  // made here, not reported yet
  WriteFile(P("c/n/y"), "y");
  auto op = Op(OperationAction::Move, "c/n", true, "d");
  op->FileID = "f-d";
  handler_->HandleOperation(op);
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "f-d");
  const std::string aside = vesk_->Renames()[0].newName;
  EXPECT_TRUE(std::regex_match(aside, std::regex(R"(n\(cloud-[0-9a-f]{8}\))"))) << aside;
  EXPECT_EQ(ReadFile(P("c/n/y")), "y");
  EXPECT_FALSE(stdfs::exists(P("c/n/x")));
  EXPECT_EQ(ReadFile(P("c/" + aside + "/x")), "x");
  EXPECT_FALSE(stdfs::exists(P("d")));
  EXPECT_EQ(Local("c/n"), nullptr);
  ASSERT_NE(Local("c/" + aside), nullptr);
  EXPECT_EQ(Local("c/" + aside)->RemoteFileID, "f-d");
  EXPECT_EQ(Remote("c/n"), nullptr);
  ASSERT_NE(Remote("c/" + aside + "/x"), nullptr);
}

// A cloud move onto a name a new local item took comes down under the moved
// item's conflict name, while the cloud record still stands at the name the
// cloud gave it: the cloud rename to the conflict name goes beside it, and
// its report places the record. Failing here left the folder moved on disk
// with its operation recorded as failed.
TEST_F(DownloadHandlerTest, MoveUnderAConflictNameRunsAheadOfItsCloudRename) {
  stdfs::create_directories(P("c"));
  AddLocal("c");
  stdfs::create_directories(P("e"));
  WriteFile(P("e/in"), "in");
  AddLocal("e");
  AddLocal("e/in");
  AddRemote("c", "f-c", true);
  AddRemote("c/e", "f-e", true);
  AddRemote("c/e/in", "f-in");
  auto op = Op(OperationAction::Move, "c/e(cloud-1a2b3c4d)", true, "e");
  op->FileID = "f-e";
  handler_->HandleOperation(op);
  EXPECT_EQ(ReadFile(P("c/e(cloud-1a2b3c4d)/in")), "in");
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
  ASSERT_NE(Local("c/e(cloud-1a2b3c4d)"), nullptr);
  EXPECT_EQ(Local("c/e(cloud-1a2b3c4d)")->RemoteFileID, "f-e");
  EXPECT_NE(Local("c/e(cloud-1a2b3c4d)/in"), nullptr);
  ASSERT_EQ(vesk_->Renames().size(), 1u);
  EXPECT_EQ(vesk_->Renames()[0].fileID, "f-e");
  EXPECT_EQ(vesk_->Renames()[0].newName, "e(cloud-1a2b3c4d)");
}

// A local folder moved onto the name a new cloud item takes steps aside
// under its conflict name with its entry and what is inside it, so that its
// move goes up as a move of its own cloud twin to that name.
TEST_F(DownloadHandlerTest, RenameToResolveMovesAFolderMovedOntoTheNameWithItsEntry) {
  stdfs::create_directories(P("n"));
  WriteFile(P("n/in"), "in");
  AddLocal("n");
  AddLocal("n/in");
  auto rec = std::make_shared<LocalSnapshotEntry>(*Local("n"));
  rec->RemoteFileID = "f-old";
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("n"), rec));
  AddRemote("old", "f-old", true);
  auto op = Op(OperationAction::RenameToResolve, "n(host)", true, "n");
  op->FileID = "f-new";
  handler_->HandleOperation(op);
  EXPECT_EQ(HistoryErrors(), std::vector<std::string>{""});
  EXPECT_FALSE(stdfs::exists(P("n")));
  EXPECT_EQ(ReadFile(P("n(host)/in")), "in");
  EXPECT_EQ(Local("n"), nullptr);
  ASSERT_NE(Local("n(host)"), nullptr);
  EXPECT_EQ(Local("n(host)")->RemoteFileID, "f-old");
  EXPECT_NE(Local("n(host)/in"), nullptr);
}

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
       }},
      // Its record says it never reached the cloud: another device's file
      // of the same name must not take its place.
      {"new here, still to go up",
       [&](const std::string& rel) {
         WriteFile(P(rel), "mine");
         AddLocal(rel);
         auto e = Local(rel);
         e->State = entity::EntryState::WaitToUpload;
         ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e));
       }},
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
    ASSERT_FALSE(handler_->PrepareDownloadTarget(ctx_, P(rel)));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(P(rel))));
    EXPECT_EQ(ReadFile(P("t" + std::to_string(n) + "(" + host + ").txt")), "mine");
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

class BackupDownloadHandlerTest : public DownloadHandlerTest {
 protected:
  void SetUp() override {
    DownloadHandlerTest::SetUp();
    handler_.reset();
    backup_ = std::make_unique<BackupDownloadOperationHandler>(Parts(), notify_, gen_);
    backup_->Base().SetHistoryRepo(history_);
  }
  std::shared_ptr<handlertest::RecordingQueue> notify_ = std::make_shared<handlertest::RecordingQueue>();
  std::shared_ptr<watcher::StatIdGenerator> gen_ =
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("b", 9));
  std::unique_ptr<BackupDownloadOperationHandler> backup_;
};

TEST_F(BackupDownloadHandlerTest, CloudDeleteRebuildsTheLocalFile) {
  WriteFile(P("keep.txt"), "12345678");
  AddLocal("keep.txt");
  backup_->HandleOperation(Op(OperationAction::Delete, "keep.txt"));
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
  EXPECT_EQ(notify_->Events().size(), 2u);
}

TEST_F(BackupDownloadHandlerTest, RebuildFailuresReachTheHistory) {
  // No local entry.
  WriteFile(P("loose.txt"), "l");
  backup_->HandleOperation(Op(OperationAction::Delete, "loose.txt"));
  // Now a folder where a file was.
  stdfs::create_directories(P("kind"));
  AddLocal("kind");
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
  backup_->Push(syncoperation::NewEndSyncOperation());
  backup_->WaitEndOperationNotify();
  EXPECT_EQ(notify_->Events().size(), 1u);
  backup_->Stop();
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
