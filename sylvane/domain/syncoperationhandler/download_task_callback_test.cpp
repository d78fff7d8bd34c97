#include "sylvane/domain/syncoperationhandler/download_task_callback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

using entity::EntryState;

class DownloadCallbackTest : public handlertest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    handler_ = std::make_unique<DownloadOperationHandler>(Parts(), nullptr);
    handler_->Base().SetHistoryRepo(history_);
    handler_->Base().SetTransferCallback([this](const std::string&, const std::shared_ptr<entity::SnapshotEntry>& e,
                                                bool) { heard_.push_back(e->GetState()); });
    cb_ = handler_->Callback();
  }

  TransferReport Task(std::int32_t state = kTaskCompleted) {
    TransferReport t;
    t.TaskID = "d-1";
    t.Action = 2;
    t.State = state;
    t.LocalPath = P("f.txt");
    t.TempPath = P("f.txt.d-1.download");
    t.Ino = 777;
    t.CloudFileName = "f.txt";
    t.CloudFileID = "F1";
    t.CloudDriveID = "drive";
    t.CloudRevisionID = "rev-F1";
    t.LocalModifyAt = runtime::Time::FromUnix(1'700'000'500);
    t.CloudModifyAt = runtime::Time::FromUnix(1'700'000'400);
    t.Size = 3;
    t.CloudSha1 = "SHA";
    t.SeqID = {3, 3};
    t.CustomInfo = "op-7";
    return t;
  }
  // A stored local entry at f.txt with the given sequence id and time.
  void StoreLocal(idgenerator::SequenceID seq, std::int64_t modify) {
    AddLocal("f.txt", 3, EntryState::Synced, seq);
    auto e = Local("f.txt")->Clone();
    e->LocalModify = modify;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("f.txt"), e));
  }

  void PutTarget(const std::string& id, EntryState state) {
    auto e = std::make_shared<entity::LocalSnapshotEntry>();
    e->ID = id;
    e->Name = "f.txt";
    e->State = state;
    e->SeqID = {3, 3};
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, root_, e)) << id;
  }

  std::vector<EntryState> heard_;
  std::unique_ptr<DownloadOperationHandler> handler_;
  std::shared_ptr<OperationTransferCallback> cb_;
};

TEST_F(DownloadCallbackTest, RegisteredUntilStop) {
  EXPECT_EQ(tasks_->DownloadCallbackCount(), 1u);
  handler_->Stop();
  EXPECT_EQ(tasks_->DownloadCallbackCount(), 0u);
}

TEST_F(DownloadCallbackTest, TemporaryEntryGivesWayToTheFinalOne) {
  AddRemote("f.txt", "F1", false, EntryState::Downloading, "", {3, 3});
  TransferReport t = Task(2);
  cb_->OnTaskBegin(t);
  cb_->OnFileCreated(t);
  auto temp = Local("f.txt.d-1.download");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->ID, "777");
  EXPECT_EQ(temp->State, EntryState::Downloading);
  t.State = kTaskCompleted;
  cb_->OnTaskComplete(t);
  EXPECT_EQ(Local("f.txt.d-1.download"), nullptr);
  auto fin = Local("f.txt");
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->ID, "777");
  EXPECT_EQ(fin->State, EntryState::Synced);
  EXPECT_EQ(fin->TaskID, "");
  EXPECT_EQ(Remote("f.txt")->State, EntryState::Synced);
  EXPECT_EQ(done_->Events().size(), 1u);
  ASSERT_EQ(history_->Rows().size(), 1u);
  EXPECT_EQ(history_->Rows()[0].CustomInfo, "op-7");
  EXPECT_EQ(heard_, (std::vector<EntryState>{EntryState::Downloading, EntryState::Synced}));
}

// The final entry replaces a stored one only with a larger sequence id and
// a strictly later time; the rest still runs either way.
TEST_F(DownloadCallbackTest, ReplacementGuard) {
  const std::int64_t t0 = runtime::Time::FromUnix(1'700'000'500).UnixNano();
  struct Case {
    const char* name;
    idgenerator::SequenceID storedSeq;
    std::int64_t storedTime;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"newer", {1, 1}, t0 - 1, true},
      {"equal times", {1, 1}, t0, false},
      {"stored is newer", {1, 1}, t0 + 1, false},
      {"same sequence id", {3, 3}, t0 - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)local_->DeleteFileByPath(ctx_, P("f.txt"));
    StoreLocal(c.storedSeq, c.storedTime);
    const auto events = done_->Events().size();
    const auto rows = history_->Rows().size();
    cb_->OnTaskComplete(Task());
    EXPECT_EQ(Local("f.txt")->ID == "777", c.replaced);
    EXPECT_EQ(done_->Events().size(), events + 1);
    EXPECT_EQ(history_->Rows().size(), rows + 1);
  }
}

// The turn that a finished transfer starts may find no work and report the
// mapping completed: by then its history line is written, or kept to be
// written when the store takes it again, and the host has heard.
TEST_F(DownloadCallbackTest, TheHistoryLineAndTheHostComeBeforeTheNextTurn) {
  struct AtPush {
    std::size_t rows, kept, heard;
  };
  std::vector<AtPush> seen;
  done_->onPush = [&] {
    seen.push_back({history_->Rows().size(), handler_->Base().PendingHistoryCount(), heard_.size()});
  };
  cb_->OnTaskComplete(Task());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rows, 1u);
  EXPECT_EQ(seen[0].heard, 1u);

  // Another program holds the history store past its busy time-out.
  history_->fail = clienterror::Plain("database is locked");
  cb_->OnTaskComplete(Task());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rows, 1u);
  EXPECT_EQ(seen[1].kept, 1u);
  EXPECT_TRUE(Logged("HistoryKeptForRetry"));
  // Free again: the kept line goes before the next one.
  history_->fail = {};
  cb_->OnTaskComplete(Task());
  EXPECT_EQ(history_->Rows().size(), 3u);
  EXPECT_EQ(handler_->Base().PendingHistoryCount(), 0u);

  // A line kept when the engine stops is written at the stop.
  history_->fail = clienterror::Plain("database is locked");
  cb_->OnTaskComplete(Task());
  history_->fail = {};
  handler_->Stop();
  EXPECT_EQ(history_->Rows().size(), 4u);

  // A refusal that will not pass is not kept.
  history_->fail = clienterror::Plain("no such table: history");
  cb_->OnTaskComplete(Task());
  EXPECT_EQ(handler_->Base().PendingHistoryCount(), 0u);
}

TEST_F(DownloadCallbackTest, TemporaryEntryOfAnotherSequenceStays) {
  TransferReport older = Task(2);
  older.SeqID = {1, 9};
  cb_->OnFileCreated(older);
  ASSERT_NE(Local("f.txt.d-1.download"), nullptr);
  cb_->OnTaskComplete(Task());
  EXPECT_NE(Local("f.txt.d-1.download"), nullptr);
}

TEST_F(DownloadCallbackTest, ReplacedCloudEntryIsLeftAlone) {
  AddRemote("f.txt", "F2", false, EntryState::WaitToDownload, "", {4, 4});
  cb_->OnTaskComplete(Task());
  EXPECT_EQ(Remote("f.txt")->State, EntryState::WaitToDownload);
  EXPECT_NE(Local("f.txt"), nullptr);
  EXPECT_EQ(done_->Events().size(), 1u);
  EXPECT_EQ(history_->Rows().size(), 1u);
}

TEST_F(DownloadCallbackTest, FailureMarksTheEntryOnlyWhenItIsTheTasks) {
  TransferReport first = Task(2);
  first.Ino = 776;  // an earlier attempt's temporary file
  cb_->OnFileCreated(first);
  cb_->OnTaskCanceled(Task(5));  // retried later: nothing changes
  EXPECT_NE(Local("f.txt.d-1.download"), nullptr);
  EXPECT_TRUE(done_->Events().empty());
  // The target's entry is the task's (same sequence id and inode).
  PutTarget("777", EntryState::Downloading);
  ASSERT_FALSE(HasFatalFailure());
  cb_->OnTaskCanceled(Task(kTaskFail));
  EXPECT_EQ(Local("f.txt.d-1.download"), nullptr);
  EXPECT_EQ(Local("f.txt")->State, EntryState::Failed);
  EXPECT_EQ(done_->Events().size(), 1u);
  EXPECT_EQ(heard_.back(), EntryState::Failed);
  // Another inode at the target: left as it is.
  (void)local_->DeleteFileByPath(ctx_, P("f.txt"));
  PutTarget("888", EntryState::Synced);
  ASSERT_FALSE(HasFatalFailure());
  cb_->OnTaskCanceled(Task(kTaskFail));
  EXPECT_EQ(Local("f.txt")->State, EntryState::Synced);
  EXPECT_EQ(done_->Events().size(), 2u);
}

// A download of a file the cloud has trashed since: planned from a report
// older than the trash (a retry kept over a restart, after the trash took
// the record), its cloud record would stand with nothing here for good. The
// record goes when the cloud says the file is gone and nothing stands here;
// a file here, another failure, or a record of a later revision stay.
TEST_F(DownloadCallbackTest, DownloadOfAGoneCloudFileTakesItsRecord) {
  namespace model = datatransfer::model;
  namespace ve = vesk::veskerror;
  struct Case {
    const char* name;
    clienterror::Error err;
    bool fileHere;
    const char* recordedRevision;
    bool dropped;
  };
  const Case cases[] = {
      {"its revision gone", model::ErrCloudRevisionGone, false, "rev-F1", true},
      {"in the recycle bin", ve::ErrForbiddenFileInTheRecycleBin, false, "rev-F1", true},
      {"below a trashed folder", ve::ErrForbiddenFileInTrashedFolder, false, "rev-F1", true},
      {"not found", ve::ErrFileNotFound, false, "rev-F1", true},
      {"another failure", model::ErrCRCNotMatch, false, "rev-F1", false},
      {"a file here", model::ErrCloudRevisionGone, true, "rev-F1", false},
      {"a later revision recorded", model::ErrCloudRevisionGone, false, "rev-F2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remote_->DeleteFileByPath(ctx_, P("f.txt"));
    std::filesystem::remove(P("f.txt"));
    AddRemote("f.txt", "F1", false, EntryState::Downloading);
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(*Remote("f.txt"));
    rec->RevisionID = c.recordedRevision;
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("f.txt"), rec));
    if (c.fileHere) std::ofstream(P("f.txt")) << "old";
    TransferReport failed = Task(kTaskFail);
    failed.Error = c.err;
    cb_->OnTaskCanceled(failed);
    EXPECT_EQ(Remote("f.txt") == nullptr, c.dropped);
  }
}

// A folder renamed after a download's working file was made takes the file
// and its record along; the task only ever looks under its own path. Told
// of it (the run stopped, or the next run found no file), the file and the
// record go. One still at the task's own path, or another item standing
// where it went, is kept.
TEST_F(DownloadCallbackTest, WorkingFileMovedWithItsFolderGoesWithItsRecord) {
  // A download into `dir` whose working file is made; `moved`: the folder's
  // new name, on the disk and in the records, once it is.
  auto working = [&](const std::string& dir) {
    AddLocal(dir, 0, EntryState::Synced, {1, 1}, true);
    std::filesystem::create_directories(P(dir));
    WriteFile(dir + "/f.txt.d-1.download", "ab");
    TransferReport t = Task(5);
    t.LocalPath = P(dir + "/f.txt");
    t.TempPath = P(dir + "/f.txt.d-1.download");
    t.Ino = fs::Lstat(t.TempPath)->Inode;
    cb_->OnFileCreated(t);
    return t;
  };
  auto rename = [&](const std::string& dir, const std::string& moved) {
    std::filesystem::rename(P(dir), P(moved));
    ASSERT_FALSE(local_->RenameFileByPath(ctx_, P(dir), moved));
    ASSERT_NE(Local(moved + "/f.txt.d-1.download"), nullptr);
  };

  TransferReport t = working("d");
  cb_->OnTaskCanceled(t);
  cb_->OnWorkingFileMissing(t);
  EXPECT_NE(Local("d/f.txt.d-1.download"), nullptr) << "at the task's own path";
  EXPECT_TRUE(std::filesystem::exists(t.TempPath));

  rename("d", "e");
  // Kept aside, the file keeps its number from the new one.
  std::filesystem::rename(P("e/f.txt.d-1.download"), P("e/aside"));
  WriteFile("e/f.txt.d-1.download", "another");
  cb_->OnWorkingFileMissing(t);
  EXPECT_NE(Local("e/f.txt.d-1.download"), nullptr) << "another item stands there";
  EXPECT_TRUE(std::filesystem::exists(P("e/f.txt.d-1.download")));

  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "the run stopped" : "the next run found no file");
    const std::string dir = stopped ? "s" : "n", moved = dir + "2";
    TransferReport task = working(dir);
    rename(dir, moved);
    if (stopped) {
      cb_->OnTaskCanceled(task);
    } else {
      cb_->OnWorkingFileMissing(task);
    }
    EXPECT_EQ(Local(moved + "/f.txt.d-1.download"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(P(moved + "/f.txt.d-1.download")));
    EXPECT_NE(Local(moved), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(P(moved)));
  }

  // The file's record went with the watcher's reports of it: the folder's
  // rename still tells where the file is.
  TransferReport unrecorded = working("u");
  ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("u/f.txt.d-1.download")));
  std::filesystem::rename(P("u"), P("u2"));
  ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("u"), "u2"));
  cb_->OnWorkingFileMissing(unrecorded);
  EXPECT_FALSE(std::filesystem::exists(P("u2/f.txt.d-1.download")));
  EXPECT_TRUE(std::filesystem::is_directory(P("u2")));
}

// The landed file took the number of a file removed meanwhile, whose
// record's delete is still to come. The landing record takes the number
// and the removed file's record sets it aside, so that its delete, found
// by path, takes only that record; without it the landing record could not
// be written and the path kept the replaced file's record. A second link
// still on the number keeps it.
TEST_F(DownloadCallbackTest, LandingOnTheNumberOfARemovedFilesRecordTakesIt) {
  struct Case {
    const char* name;
    bool replacedRecordAtThePath;  // the download replaced a recorded file
    bool secondLink;               // the other name is still a link to the landed file
  };
  const std::vector<Case> cases = {
      {"new", false, false},
      {"replaced", true, false},
      {"linked", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".txt", gone = std::string(c.name) + "-gone.txt";
    const std::string cloudID = "F-" + std::string(c.name);
    AddRemote(name, cloudID, false, EntryState::Downloading, "d-1", {3, 3});
    if (c.replacedRecordAtThePath) AddLocal(name, 5);
    WriteFile(name, "abc");
    const auto landed = fs::Lstat(P(name));
    ASSERT_TRUE(landed);
    const std::string number = std::to_string(landed->Inode);
    if (c.secondLink) std::filesystem::create_hard_link(P(name), P(gone));
    auto removed = std::make_shared<entity::LocalSnapshotEntry>();
    removed->ID = number;
    removed->Name = gone;
    removed->Type = entity::EntryType::File;
    removed->Size = 3;
    removed->State = EntryState::Synced;
    removed->RemoteFileID = "G1";
    removed->SeqID = {1, 1};
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, root_, removed));

    TransferReport t = Task();
    t.LocalPath = P(name);
    t.TempPath = P(name + ".d-1.download");
    t.CloudFileName = name;
    t.CloudFileID = cloudID;
    t.CloudRevisionID = "rev-" + cloudID;
    t.Ino = landed->Inode;
    t.LocalModifyAt = runtime::Time::FromUnixNano(landed->ModTime.UnixNano());
    cb_->OnTaskComplete(t);

    auto other = Local(gone);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->RemoteFileID, "G1");
    auto fin = Local(name);
    if (c.secondLink) {
      EXPECT_EQ(other->ID, number);
      EXPECT_TRUE(fin == nullptr || fin->ID != number);
      continue;
    }
    EXPECT_EQ(other->ID, snapshot::SetAsideLocalID(number));
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->ID, number);
    EXPECT_EQ(fin->State, EntryState::Synced);
    EXPECT_EQ(fin->RemoteFileID, cloudID);
    ASSERT_NE(Remote(name), nullptr);
    EXPECT_EQ(Remote(name)->State, EntryState::Synced);
    ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P(gone)));
    EXPECT_EQ(Local(gone), nullptr);
    fin = Local(name);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->ID, number);
    EXPECT_EQ(local_->GetFilePathByID(ctx_, number).value_or(""), P(name));
  }
}

// A folder renamed between a download's landing and its completion: the
// landed file went along with it, and so did the working file's record.
// The final record sits at the folder's new place, synced, and the
// working record is gone; recorded nowhere, the file would read as made
// here and its cloud copy as deleted here.
TEST_F(DownloadCallbackTest, FolderRenamedBeforeTheCompletionTakesTheFinalRecordAlong) {
  AddLocal("d", 0, EntryState::Synced, {1, 1}, true);
  AddRemote("d", "D1", true);
  AddRemote("d/f.txt", "F1", false, EntryState::Downloading, "d-1", {3, 3});
  std::filesystem::create_directories(P("d"));
  WriteFile("d/f.txt.d-1.download", "abc");
  TransferReport t = Task(5);
  t.LocalPath = P("d/f.txt");
  t.TempPath = P("d/f.txt.d-1.download");
  t.Ino = fs::Lstat(t.TempPath)->Inode;
  cb_->OnFileCreated(t);
  auto landed = fs::Lstat(t.TempPath);
  ASSERT_TRUE(landed);
  t.LocalModifyAt = runtime::Time::FromUnixNano(landed->ModTime.UnixNano());
  std::filesystem::rename(t.TempPath, t.LocalPath);
  std::filesystem::rename(P("d"), P("e"));
  ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("d"), "e"));

  t.State = kTaskCompleted;
  cb_->OnTaskComplete(t);
  auto fin = Local("e/f.txt");
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->ID, std::to_string(t.Ino));
  EXPECT_EQ(fin->State, EntryState::Synced);
  EXPECT_EQ(fin->RemoteFileID, "F1");
  EXPECT_EQ(Local("e/f.txt.d-1.download"), nullptr);
  EXPECT_EQ(Local("d"), nullptr);
  EXPECT_EQ(Remote("d/f.txt")->State, EntryState::Synced) << "the cloud side has not moved yet";
  EXPECT_EQ(done_->Events().size(), 1u);
}

// The user replaced the file right after the download landed, and the
// report of that edit was handled before the completion: the record at the
// name is the edit's, newer and linked to nothing. The completion links it
// to the revision that came down, so that the edit goes up as that file's
// next revision; unlinked, it met the cloud file as a stranger's and
// stepped aside as a conflict copy. A record of another file than the one
// at the name, or one linked already, is left as it is.
TEST_F(DownloadCallbackTest, EditMadeBeforeTheCompletionGoesUpAsTheDownloadedFilesEdit) {
  struct Case {
    const char* name;
    bool recordOfTheFileThere;  // the record's inode is the file at the name
    std::string linkedTo;       // the record's cloud link before
    bool linked;                // the completion gives it the download's
  };
  const Case cases[] = {
      {"edit since the landing", true, "", true},
      {"a file set aside before the rename", false, "", false},
      {"linked to another cloud file", true, "OTHER", false},
  };
  UploadOperationHandler up(Parts(), settings_);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "e" + std::to_string(n++) + ".txt";
    const std::string cloudID = "E" + rel;
    AddRemote(rel, cloudID, false, EntryState::Downloading, "", {3, 3});
    vesk_->heads[cloudID] = CloudFile{"drive", "cloud-root", cloudID, rel, "rev-" + cloudID, "file", "", "", 3};
    WriteFile(rel, "the user's edit");
    const std::string inode = *fs::GetInodeString(P(rel));
    auto edit = std::make_shared<entity::LocalSnapshotEntry>();
    edit->ID = c.recordOfTheFileThere ? inode : "12345";
    edit->Name = rel;
    edit->Size = 15;
    edit->State = EntryState::Uploading;
    edit->SeqID = {5, 5};
    edit->RemoteFileID = c.linkedTo;
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, root_, edit));

    TransferReport t = Task();
    t.LocalPath = P(rel);
    t.TempPath = P(rel + ".d-1.download");
    t.CloudFileName = rel;
    t.CloudFileID = cloudID;
    t.CloudRevisionID = "rev-" + cloudID;
    cb_->OnTaskComplete(t);

    auto rec = Local(rel);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ID, edit->ID);
    EXPECT_EQ(rec->State, EntryState::Uploading);
    EXPECT_EQ(rec->RemoteFileID, c.linked ? cloudID : c.linkedTo);
    EXPECT_EQ(rec->RemoteRevisionID, c.linked ? "rev-" + cloudID : "");
    EXPECT_EQ(Remote(rel)->State, EntryState::Synced);
    if (!c.linked) continue;

    // The edit's report went in as a create: it goes up as the next
    // revision of the file that came down, and nothing steps aside.
    const std::size_t before = tasks_->Uploads().size();
    auto op = std::make_shared<syncoperation::SyncOperation>();
    op->ID = "op-up";
    op->Action = syncoperation::OperationAction::Create;
    op->Direction = syncoperation::SyncDirection::Upload;
    op->LocalPath = P(rel);
    op->Name = rel;
    op->FileID = inode;
    op->Size = 15;
    op->SeqID = {5, 5};
    up.HandleOperation(op);
    EXPECT_TRUE(std::filesystem::exists(P(rel)));
    EXPECT_FALSE(std::filesystem::exists(P(fs::AutoRenameLocalFile(rel))));
    ASSERT_EQ(tasks_->Uploads().size() - before, 1u);
    EXPECT_EQ(tasks_->Uploads().back().CloudFileID, cloudID);
    EXPECT_EQ(tasks_->Uploads().back().LastRevisionID, "rev-" + cloudID);
  }
}

// The same edit whose create reaches the upload while the download stands
// renamed into place and its completion is still to be recorded: the
// create waits (no copy steps aside, nothing goes up) and, once the
// completion is in, goes up as the downloaded file's next revision.
TEST_F(DownloadCallbackTest, CreateMeetingALandedDownloadWaitsForItsRecord) {
  AddRemote("f.txt", "F1", false, EntryState::Downloading, "", {3, 3});
  vesk_->heads["F1"] = CloudFile{"drive", "cloud-root", "F1", "f.txt", "rev-F1", "file", "", "", 3};
  const TransferReport t = Task();
  ASSERT_FALSE(cb_->OnBeforeRename(t));
  WriteFile("f.txt", "the user's edit");
  const std::string inode = *fs::GetInodeString(P("f.txt"));
  auto edit = std::make_shared<entity::LocalSnapshotEntry>();
  edit->ID = inode;
  edit->Name = "f.txt";
  edit->Size = 15;
  edit->State = EntryState::Uploading;
  edit->SeqID = {5, 5};
  ASSERT_FALSE(local_->AddFileParentPath(ctx_, root_, edit));
  UploadOperationHandler up(Parts(), settings_);
  auto create = [&] {
    auto op = std::make_shared<syncoperation::SyncOperation>();
    op->ID = "op-up";
    op->Action = syncoperation::OperationAction::Create;
    op->Direction = syncoperation::SyncDirection::Upload;
    op->LocalPath = P("f.txt");
    op->Name = "f.txt";
    op->FileID = inode;
    op->Size = 15;
    op->SeqID = {5, 5};
    up.HandleOperation(op);
  };

  create();
  EXPECT_TRUE(Logged("CreateWaitsForTheLandedDownload"));
  EXPECT_TRUE(tasks_->Uploads().empty());
  EXPECT_TRUE(tasks_->Created().empty());
  EXPECT_FALSE(std::filesystem::exists(P(fs::AutoRenameLocalFile("f.txt"))));
  EXPECT_EQ(Local("f.txt")->ID, inode);
  EXPECT_EQ(retry_->Events().size(), 1u);

  cb_->OnTaskComplete(t);
  EXPECT_FALSE(landing_->At(P("f.txt"), "F1"));
  create();
  EXPECT_FALSE(std::filesystem::exists(P(fs::AutoRenameLocalFile("f.txt"))));
  ASSERT_EQ(tasks_->Uploads().size(), 1u);
  EXPECT_EQ(tasks_->Uploads()[0].CloudFileID, "F1");
  EXPECT_EQ(tasks_->Uploads()[0].LastRevisionID, "rev-F1");
}

// A download whose rename failed lands nothing: nothing waits for it.
TEST_F(DownloadCallbackTest, AFailedRenameClearsTheLandingMark) {
  TransferReport t = Task(kTaskFail);
  ASSERT_FALSE(cb_->OnBeforeRename(t));
  EXPECT_TRUE(landing_->At(P("f.txt"), "F1"));
  t.Error = clienterror::Plain("rename failed");
  cb_->OnTaskCanceled(t);
  EXPECT_FALSE(landing_->At(P("f.txt"), "F1"));
}

// Stores that keep synced entries only, as the engine's do.
class StoredDownloadCallbackTest : public DownloadCallbackTest {
 protected:
  void SetUp() override {
    syncedOnly_ = true;
    DownloadCallbackTest::SetUp();
  }
};

// The task row goes when the callback returns. A stop before the turn's
// next store must still leave both records synced in the stores: otherwise
// a restart knows nothing of the file, and a user's delete of it in the
// meantime is seen by nothing (the cloud copy stays for good).
TEST_F(StoredDownloadCallbackTest, FinishedDownloadIsStoredBeforeTheNextTurnStore) {
  AddRemote("f.txt", "F1", false, EntryState::Downloading, "d-1", {3, 3});
  StoreBoth();  // the turn that handed the download over
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(StoredRemote("f.txt"), nullptr);
  cb_->OnTaskComplete(Task());
  auto l = StoredLocal("f.txt");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ID, "777");
  EXPECT_EQ(l->State, EntryState::Synced);
  EXPECT_EQ(l->RemoteFileID, "F1");
  auto r = StoredRemote("f.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ID, "F1");
  EXPECT_EQ(r->State, EntryState::Synced);
}

// A download whose folder the stores lack yet waits for the turn's store:
// a row under no stored parent would be found by nothing.
TEST_F(StoredDownloadCallbackTest, DownloadIntoAFolderNotStoredWaitsForTheStore) {
  StoreBoth();
  ASSERT_FALSE(HasFatalFailure());
  std::filesystem::create_directories(P("d"));
  AddLocal("d", 0, EntryState::Synced, {1, 1}, true);
  AddRemote("d", "D1", true);
  AddRemote("d/f.txt", "F1", false, EntryState::Downloading, "d-1", {3, 3});
  TransferReport t = Task();
  t.LocalPath = P("d/f.txt");
  t.TempPath = P("d/f.txt.d-1.download");
  cb_->OnTaskComplete(t);
  EXPECT_EQ(Local("d/f.txt")->State, EntryState::Synced);
  EXPECT_EQ(StoredLocal("d/f.txt"), nullptr);
  EXPECT_EQ(StoredRemote("d/f.txt"), nullptr);
  StoreBoth();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(StoredLocal("d/f.txt"), nullptr);
  ASSERT_NE(StoredRemote("d/f.txt"), nullptr);
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
