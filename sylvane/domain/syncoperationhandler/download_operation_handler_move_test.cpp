// The download handler's cloud renames and moves: the item, its records and
// its edits carried to the new place, and the names taken on the way.

#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/syncoperationhandler/download_handler_fixture_test_util.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::LocalSnapshotEntry;
using handlertest::DownloadHandlerTest;
using handlertest::ReadFile;
using handlertest::WriteFile;
using syncoperation::OperationAction;

TEST_F(DownloadHandlerTest, RenameOfAMissingSourceBecomesADownload) {
  AddRemote("new.txt", "f-new.txt");
  handler_->HandleOperation(Op(OperationAction::Rename, "new.txt", false, "old.txt"));
  ASSERT_EQ(tasks_->Created().size(), 1u);
  EXPECT_EQ(tasks_->Created()[0].LocalPath, P("new.txt"));
  EXPECT_TRUE(history_->Rows().empty());
}

// A cloud rename or move of a folder whose source is not here (gone from
// disk, with no record or one of another cloud item): the folder is made
// at its new place and what the cloud holds in it comes down, folders made
// and files fetched; an empty folder would count its items as synced for
// good. A file whose source is gone is fetched at its new place.
TEST_F(DownloadHandlerTest, AMoveOfAMissingSourceFetchesTheItemAndWhatItHolds) {
  struct Case {
    const char* name;
    OperationAction action;
    const char* to;
    bool recorded;  // the source still has its local record
  };
  for (const Case c : {Case{"rename, unrecorded", OperationAction::Rename, "e", false},
                       Case{"rename, recorded", OperationAction::Rename, "e", true},
                       Case{"move, unrecorded", OperationAction::Move, "dst/e", false},
                       Case{"move, recorded", OperationAction::Move, "dst/e", true}}) {
    SCOPED_TRACE(c.name);
    for (const char* rel : {"d", "e", "dst"}) {
      stdfs::remove_all(P(rel));
      (void)local_->DeleteFileByPath(ctx_, P(rel));
      (void)remote_->DeleteFileByPath(ctx_, P(rel));
    }
    const auto before = tasks_->Created().size();
    const std::string to = c.to;
    if (c.action == OperationAction::Move) {
      stdfs::create_directories(P("dst"));
      AddLocal("dst");
      AddRemote("dst", "f-dst", true, EntryState::Synced);
    }
    if (c.recorded) {
      stdfs::create_directories(P("d"));
      AddLocal("d");
      stdfs::remove_all(P("d"));
    }
    AddRemote(to, "f-e", true, EntryState::Downloading);
    AddRemote(to + "/x.txt", "f-x", false, EntryState::Synced);
    AddRemote(to + "/sub", "f-sub", true, EntryState::Synced);
    AddRemote(to + "/sub/y.txt", "f-y", false, EntryState::Synced);
    auto op = Op(c.action, to, true, "d");
    op->FileID = "f-e";
    handler_->HandleOperation(op);
    EXPECT_TRUE(stdfs::is_directory(P(to)));
    EXPECT_TRUE(stdfs::is_directory(P(to + "/sub")));
    ASSERT_NE(Local(to), nullptr);
    ASSERT_NE(Local(to + "/sub"), nullptr);
    EXPECT_EQ(Local(to + "/sub")->RemoteFileID, "f-sub");
    EXPECT_EQ(Local("d"), nullptr);
    std::vector<std::string> fetched;
    for (auto i = before; i < tasks_->Created().size(); ++i) {
      fetched.push_back(tasks_->Created()[i].LocalPath);
      EXPECT_FALSE(tasks_->Created()[i].CloudFileID.empty());
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{P(to + "/x.txt"), P(to + "/sub/y.txt")}));
  }
  // A file whose source is gone comes down at its new place.
  stdfs::create_directories(P("dst"));
  AddRemote("dst/f.txt", "f-f.txt");
  const auto before = tasks_->Created().size();
  handler_->HandleOperation(Op(OperationAction::Move, "dst/f.txt", false, "f.txt"));
  ASSERT_EQ(tasks_->Created().size(), before + 1);
  EXPECT_EQ(tasks_->Created().back().LocalPath, P("dst/f.txt"));
}

// The cloud renames y to z while x was renamed over y here: the file at y
// now is x, whether or not the report of that rename was read first. The
// cloud's file comes down under its new name; x stays at y, for its own
// rename to go up. An edit of y saved through a new file is still y's. A
// scan reports the cloud's rename as a move; the same holds.
TEST_F(DownloadHandlerTest, RenameOfAFileAnotherWasRenamedOverHereDownloadsIt) {
  enum class Report {
    None,      // the local report of the change not handled yet
    Rename,    // read as a rename onto a taken name: the record has no link
    Replaced,  // read as the path's file replaced: the record keeps the file's link
  };
  struct Case {
    const char* name;
    bool overwritten;  // x renamed over y (else y saved anew through a new file)
    Report report;
    bool cloudReportRead = false;  // the cloud's rename report handled first
  };
  for (const auto action : {OperationAction::Rename, OperationAction::Move}) {
    for (const Case c :
         {Case{"x over y", true, Report::None}, Case{"x over y, read as a rename", true, Report::Rename},
          Case{"x over y, read as y replaced", true, Report::Replaced}, Case{"y saved anew", false, Report::None},
          Case{"y saved anew, read as y replaced", false, Report::Replaced},
          Case{"x over y, both reports read", true, Report::Rename, true}}) {
      SCOPED_TRACE(std::string(c.name) + (action == OperationAction::Move ? ", moved" : ", renamed"));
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
      // The cloud file's record at its new name: on its way down, as the
      // cloud rename's report leaves it (synced in the older cases).
      AddRemote("d/z", "f-y", false,
                c.report == Report::Replaced || c.cloudReportRead ? EntryState::Downloading : EntryState::Synced);
      if (c.overwritten) {
        stdfs::rename(P("d/x"), P("d/y"));
      } else {
        WriteFile(P("d/y.new"), "y edited");
        stdfs::rename(P("d/y.new"), P("d/y"));
      }
      if (c.report != Report::None) {
        // As the local handler records the file now at y.
        auto before = Local("d/y");
        auto now = before->Clone();
        if (c.overwritten) {
          auto x = Local("d/x");
          ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("d/x")));
          now = x->Clone();
          now->Name = "y";
          if (c.report == Report::Rename) now->RemoteFileID.clear();
        } else {
          now->ID = std::to_string(fs::Lstat(P("d/y"))->Inode);
        }
        now->State = EntryState::Uploading;
        ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("d/y")));
        ASSERT_FALSE(local_->AddFileParentPath(ctx_, P("d"), now));
      }
      const auto created = tasks_->Created().size();
      auto op = Op(action, "d/z", false, "d/y");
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
        EXPECT_EQ(tasks_->Created().size(), created);
      }
    }
  }
}

// The cloud renames y to z while y was saved anew here through a new file
// that got the number of another file removed meanwhile (its record's
// delete still to come, as a scan reports gone items last). The number is
// no longer that record's: the edit moves with y, nothing comes down. A
// file that still stands at that record's path on the number (a second
// link put in y's place) is that file, and the cloud's y comes down.
TEST_F(DownloadHandlerTest, AnEditOnTheNumberOfARemovedFileMovesWithTheFile) {
  auto notify = std::make_shared<handlertest::RecordingQueue>();
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  struct Case {
    const char* name;
    bool linkStays;   // the record's path still holds the number
    bool setAsideID;  // y's record set its number aside meanwhile
  };
  for (const auto action : {OperationAction::Rename, OperationAction::Move}) {
    for (const Case c :
         {Case{"removed file's number", false, false}, Case{"removed file's number, y's set aside", false, true},
          Case{"second link in y's place", true, false}}) {
      SCOPED_TRACE(std::string(c.name) + (action == OperationAction::Move ? ", moved" : ", renamed"));
      stdfs::remove_all(P("d"));
      (void)local_->DeleteFileByPath(ctx_, P("d"));
      (void)remote_->DeleteFileByPath(ctx_, P("d"));
      stdfs::create_directories(P("d"));
      AddLocal("d");
      AddRemote("d", "f-d", true, EntryState::Synced);
      WriteFile(P("d/y"), "y");
      struct timespec synced[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, P("d/y").c_str(), synced, 0), 0);
      AddLocal("d/y");
      AddRemote("d/z", "f-y", false, EntryState::Synced);
      WriteFile(P("d/y.new"), "y edited");
      stdfs::rename(P("d/y.new"), P("d/y"));
      const std::string inode = std::to_string(fs::Lstat(P("d/y"))->Inode);
      if (c.linkStays) stdfs::create_hard_link(P("d/y"), P("d/w"));
      auto w = std::make_shared<LocalSnapshotEntry>();
      w->ID = inode;
      w->Name = "w";
      w->Type = entity::EntryType::File;
      w->Size = 1;
      w->LocalModify = 1;
      w->State = EntryState::Synced;
      ASSERT_FALSE(local_->AddFileParentPath(ctx_, P("d"), w));
      if (c.setAsideID) {
        auto y = Local("d/y");
        y->ID = snapshot::SetAsideLocalID(y->ID);
        ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("d/y"), y));
      }
      const auto created = tasks_->Created().size();
      const auto events = notify->Events().size();
      auto op = Op(action, "d/z", false, "d/y");
      op->FileID = "f-y";
      handler_->HandleOperation(op);
      if (c.linkStays) {
        EXPECT_EQ(ReadFile(P("d/y")), "y edited");
        ASSERT_EQ(tasks_->Created().size(), created + 1);
        EXPECT_EQ(tasks_->Created().back().LocalPath, P("d/z"));
        stdfs::remove(P("d/w"));
      } else {
        EXPECT_EQ(ReadFile(P("d/z")), "y edited");
        EXPECT_FALSE(stdfs::exists(P("d/y")));
        EXPECT_EQ(tasks_->Created().size(), created);
        auto z = Local("d/z");
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->RemoteFileID, "f-y");
        // It takes the number on disk; the removed file's record, left for
        // its own report, no longer holds it.
        EXPECT_EQ(z->ID, inode);
        auto gone = Local("d/w");
        ASSERT_NE(gone, nullptr);
        EXPECT_NE(gone->ID, inode);
        EXPECT_EQ(HistoryErrors().back(), "");
        // The edit goes up at the new name.
        ASSERT_EQ(notify->Events().size(), events + 1);
        EXPECT_EQ(notify->Events().back()->Path, P("d/z"));
      }
      (void)local_->DeleteFileByPath(ctx_, P("d/w"));
    }
  }
}

// The cloud moves y from d to e while another file took y's place here: x
// renamed over it, or a new file whose report was read (its record not
// linked), or one already gone up as a cloud file of its own. Carried
// along, that file would stand at e/y as the cloud's y, its own bytes on
// this device alone. The cloud's y comes down at e/y and
// the file at d/y goes up by its own change. An edit of y saved through a
// new file, and y's own first upload still in flight, move with y.
TEST_F(DownloadHandlerTest, MoveOfAFileAnotherTookThePlaceOfHereDownloadsIt) {
  enum class Here {
    XOverY,
    XOverYReportRead,
    NewFileReportRead,
    NewFileGoneUp,
    YSavedAnew,
    YSavedAnewOnAFreedNumber,
    OwnUploadInFlight
  };
  struct Case {
    const char* name;
    Here here;
    bool another;  // the file at d/y is not the cloud's y
    const char* atY;
  };
  for (const Case c :
       {Case{"x over y", Here::XOverY, true, "x"}, Case{"x over y, report read", Here::XOverYReportRead, true, "x"},
        Case{"new file at y, report read", Here::NewFileReportRead, true, "new"},
        Case{"new file at y, gone up", Here::NewFileGoneUp, true, "new"},
        Case{"y saved anew", Here::YSavedAnew, false, "y edited"},
        Case{"y saved anew on a freed number", Here::YSavedAnewOnAFreedNumber, false, "y edited"},
        Case{"y's own upload in flight", Here::OwnUploadInFlight, false, "y"}}) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"d", "e"}) {
      stdfs::remove_all(P(dir));
      (void)local_->DeleteFileByPath(ctx_, P(dir));
      (void)remote_->DeleteFileByPath(ctx_, P(dir));
      stdfs::create_directories(P(dir));
      AddLocal(dir);
      AddRemote(dir, std::string("f-") + dir, true, EntryState::Synced);
    }
    WriteFile(P("d/x"), "x");
    AddLocal("d/x");
    WriteFile(P("d/y"), "y");
    AddLocal("d/y");
    // The cloud's report moved the record on and marked it under way.
    AddRemote("e/y", "f-y", false, EntryState::Downloading);
    auto replaceRecordAtY = [&] {
      auto now = fs::Lstat(P("d/y"));
      ASSERT_TRUE(now);
      ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("d/y")));
      auto e = std::make_shared<LocalSnapshotEntry>();
      e->ID = std::to_string(now->Inode);
      e->Name = "y";
      e->Type = entity::EntryType::File;
      e->LocalModify = now->ModTime.UnixNano();
      e->Size = now->Size;
      e->State = EntryState::Uploading;
      e->SeqID = {1, 3};
      ASSERT_FALSE(local_->AddFileParentPath(ctx_, P("d"), e));
    };
    switch (c.here) {
      case Here::XOverY:
        stdfs::rename(P("d/x"), P("d/y"));
        break;
      case Here::XOverYReportRead:
        stdfs::rename(P("d/x"), P("d/y"));
        ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P("d/x")));
        replaceRecordAtY();
        break;
      case Here::NewFileReportRead:
        stdfs::remove(P("d/y"));
        WriteFile(P("d/y"), "new");
        replaceRecordAtY();
        break;
      case Here::NewFileGoneUp: {
        stdfs::remove(P("d/y"));
        WriteFile(P("d/y"), "new");
        replaceRecordAtY();
        AddRemote("d/y", "f-new", false, EntryState::Synced);
        auto rec = Local("d/y");
        rec->State = EntryState::Synced;
        rec->RemoteFileID = "f-new";
        ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P("d/y"), rec));
        break;
      }
      case Here::YSavedAnew:
        WriteFile(P("d/y.new"), "y edited");
        stdfs::rename(P("d/y.new"), P("d/y"));
        break;
      case Here::YSavedAnewOnAFreedNumber: {
        WriteFile(P("d/y.new"), "y edited");
        stdfs::rename(P("d/y.new"), P("d/y"));
        // The new file took the number of a file removed elsewhere, whose
        // report is not handled yet: its record still holds the number.
        auto now = fs::Lstat(P("d/y"));
        ASSERT_TRUE(now);
        auto gone = std::make_shared<LocalSnapshotEntry>();
        gone->ID = std::to_string(now->Inode);
        gone->Name = "gone";
        gone->Type = entity::EntryType::File;
        gone->LocalModify = 1600000000LL * 1000000000LL;
        gone->Size = 4;
        gone->State = EntryState::Synced;
        gone->RemoteFileID = "f-gone";
        gone->SeqID = {1, 4};
        ASSERT_FALSE(local_->AddFileParentPath(ctx_, P("e"), gone));
        AddRemote("e/gone", "f-gone", false, EntryState::Synced);
        break;
      }
      case Here::OwnUploadInFlight: {
        replaceRecordAtY();
        auto rec = Remote("e/y");
        ASSERT_NE(rec, nullptr);
        rec->TaskID = "u-y";  // as the upload's creation answer recorded it
        ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P("e/y"), rec));
        break;
      }
    }
    auto replacedLogs = [&] { return std::ranges::count(logs_.sink().Messages(), "MoveSourceReplacedHere"); };
    const auto created = tasks_->Created().size();
    const auto logged = replacedLogs();
    const auto rows = HistoryErrors().size();
    auto op = Op(OperationAction::Move, "e/y", false, "d/y");
    op->FileID = "f-y";
    handler_->HandleOperation(op);
    EXPECT_EQ(replacedLogs() - logged, c.another ? 1 : 0);
    const auto errors = HistoryErrors();
    for (std::size_t i = rows; i < errors.size(); ++i) EXPECT_EQ(errors[i], "");
    if (c.another) {
      EXPECT_EQ(ReadFile(P("d/y")), c.atY);
      EXPECT_NE(Local("d/y"), nullptr);
      EXPECT_FALSE(stdfs::exists(P("e/y")));
      EXPECT_EQ(tasks_->Created().size(), created + 1);
      if (tasks_->Created().size() > created) {
        EXPECT_EQ(tasks_->Created().back().LocalPath, P("e/y"));
      }
    } else {
      EXPECT_EQ(ReadFile(P("e/y")), c.atY);
      EXPECT_FALSE(stdfs::exists(P("d/y")));
      EXPECT_NE(Local("e/y"), nullptr);
      EXPECT_EQ(tasks_->Created().size(), created);
      if (c.here == Here::YSavedAnewOnAFreedNumber) {
        // The carried record takes the number on disk; the gone file's
        // record sets it aside, its own delete still finding it by path.
        const auto number = *fs::GetInodeString(P("e/y"));
        EXPECT_EQ(Local("e/y")->ID, number);
        auto gone = Local("e/gone");
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(gone->ID, snapshot::SetAsideLocalID(number));
      }
    }
  }
}

// The cloud renames x to y, then moves y from d to e (or renames it to
// d/z), while a new file here took y and went up as a cloud file of its
// own: the first rename waited for the name, so x's copy here still stands
// at d/x. The op names d/y; the file there is the new one and stays, and
// x's own copy goes to the new place, with no download. Without a copy of
// its own here, the cloud file comes down.
TEST_F(DownloadHandlerTest, MoveFromANameHeldHereTakesTheCloudFilesOwnCopy) {
  struct Case {
    const char* name;
    OperationAction action;
    const char* to;
    bool ownCopy;
  };
  for (const Case c : {Case{"moved, x's copy at its old name", OperationAction::Move, "e/y", true},
                       Case{"moved, no copy of x here", OperationAction::Move, "e/y", false},
                       Case{"renamed, x's copy at its old name", OperationAction::Rename, "d/z", true},
                       Case{"renamed, no copy of x here", OperationAction::Rename, "d/z", false}}) {
    SCOPED_TRACE(c.name);
    const bool ownCopy = c.ownCopy;
    const std::string to = c.to;
    for (const char* dir : {"d", "e"}) {
      stdfs::remove_all(P(dir));
      (void)local_->DeleteFileByPath(ctx_, P(dir));
      (void)remote_->DeleteFileByPath(ctx_, P(dir));
      stdfs::create_directories(P(dir));
      AddLocal(dir);
      AddRemote(dir, std::string("f-") + dir, true, EntryState::Synced);
    }
    WriteFile(P("d/y"), "new");
    AddLocal("d/y");
    LinkLocal("d/y", "f-new");
    AddRemote("d/y", "f-new", false, EntryState::Synced);
    if (ownCopy) {
      WriteFile(P("d/x"), "x");
      AddLocal("d/x");
    }
    AddRemote(to, "f-x", false, EntryState::Downloading);
    const auto created = tasks_->Created().size();
    const auto rows = HistoryErrors().size();
    auto op = Op(c.action, to, false, "d/y");
    handler_->HandleOperation(op);
    const auto errors = HistoryErrors();
    for (std::size_t i = rows; i < errors.size(); ++i) EXPECT_EQ(errors[i], "");
    EXPECT_EQ(ReadFile(P("d/y")), "new");
    ASSERT_NE(Local("d/y"), nullptr);
    EXPECT_EQ(Local("d/y")->RemoteFileID, "f-new");
    if (ownCopy) {
      EXPECT_EQ(ReadFile(P(to)), "x");
      EXPECT_FALSE(stdfs::exists(P("d/x")));
      EXPECT_EQ(Local("d/x"), nullptr);
      ASSERT_NE(Local(to), nullptr);
      EXPECT_EQ(Local(to)->RemoteFileID, "f-x");
      EXPECT_EQ(tasks_->Created().size(), created);
    } else {
      EXPECT_FALSE(stdfs::exists(P(to)));
      ASSERT_EQ(tasks_->Created().size(), created + 1);
      EXPECT_EQ(tasks_->Created().back().LocalPath, P(to));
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
  LinkLocal("src/f.txt", "f-g.txt");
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
    LinkLocal("d/a.txt", "f-b.txt");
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
    LinkLocal("f.txt", "f-" + runtime::BaseName(c.to));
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

// The cloud renames b to b2 inside a while a was renamed to a2 here: b is
// gone from its path with a. Its move waits for a's change, whether or not
// that change was handled yet, its cloud record back at the old name for
// the retry to find where a's change takes it. Fetched at once, a came
// back holding b2 beside a2/b, the tree twice.
TEST_F(DownloadHandlerTest, MoveOfAnItemGoneWithItsFolderWaitsForThatChange) {
  int n = 0;
  for (const bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "the folder's rename handled" : "the folder's rename not handled");
    const std::string k = "k" + std::to_string(n++);
    stdfs::create_directories(P(k + "/a/b"));
    WriteFile(P(k + "/a/b/f"), "f");
    for (const auto& rel : {k, k + "/a", k + "/a/b", k + "/a/b/f"}) AddLocal(rel);
    LinkLocal(k + "/a/b", "f-b" + k);
    AddRemote(k, "f-" + k, true, EntryState::Synced);
    AddRemote(k + "/a", "f-a" + k, true, EntryState::Synced);
    AddRemote(k + "/a/b2", "f-b" + k, true, EntryState::Downloading);
    AddRemote(k + "/a/b2/f", "f-f" + k, false, EntryState::Synced);
    stdfs::rename(P(k + "/a"), P(k + "/a2"));
    if (handled) {
      ASSERT_FALSE(local_->RenameFileByPath(ctx_, P(k + "/a"), "a2"));
    }
    const auto retries = retry_->Events().size();
    const auto tasks = tasks_->Created().size();
    auto op = Op(OperationAction::Move, k + "/a/b2", true, k + "/a/b");
    op->FileID = "f-b" + k;
    handler_->HandleOperation(op);
    EXPECT_FALSE(stdfs::exists(P(k + "/a"))) << "the folder renamed here was made again";
    EXPECT_EQ(ReadFile(P(k + "/a2/b/f")), "f");
    EXPECT_EQ(tasks_->Created().size(), tasks) << "nothing is fetched";
    EXPECT_NE(Local(k + (handled ? "/a2/b" : "/a/b")), nullptr) << "the item's record went";
    EXPECT_NE(Local(k + (handled ? "/a2/b/f" : "/a/b/f")), nullptr);
    EXPECT_EQ(Remote(k + "/a/b2"), nullptr);
    const auto back = Remote(k + "/a/b");
    EXPECT_EQ(back ? back->ID : "", op->FileID);
    EXPECT_EQ(retry_->Events().size(), retries + 1);
  }
}

// The cloud moves d/f out to f. Here d/f was renamed to d/g earlier (another
// item, linked to another cloud file), and the item that came to d/f since
// was removed (its delete kept by the cloud's move). The memory of that
// rename says nothing of this item: its move fetches it at its new place.
// Taken for it, the move waited on d/g and was given up, f never came.
TEST_F(DownloadHandlerTest, MoveIsNotHeldByAnotherItemsRenameFromItsPath) {
  stdfs::create_directories(P("d"));
  WriteFile(P("d/f"), "the earlier item");
  for (const auto& rel : {"d", "d/f"}) AddLocal(rel);
  LinkLocal("d/f", "f-earlier");
  stdfs::rename(P("d/f"), P("d/g"));
  ASSERT_FALSE(local_->RenameFileByPath(ctx_, P("d/f"), "g"));
  AddRemote("d", "f-d", true, EntryState::Synced);
  AddRemote("d/g", "f-earlier", false, EntryState::Synced);
  AddRemote("f", "f-later", false, EntryState::Downloading);
  const auto retries = retry_->Events().size();
  const auto tasks = tasks_->Created().size();
  auto op = Op(OperationAction::Move, "f", false, "d/f");
  op->FileID = "f-later";
  handler_->HandleOperation(op);
  EXPECT_FALSE(Logged("MoveSourceLeftWithItsFolder"));
  EXPECT_EQ(retry_->Events().size(), retries) << "the move waited on another item";
  EXPECT_EQ(tasks_->Created().size(), tasks + 1) << "the moved file is fetched";
  EXPECT_EQ(ReadFile(P("d/g")), "the earlier item");
}

// The cloud moves f into d2 while f was moved into d1 (or removed) here, the
// watcher's report not read yet: f is gone from its path, its record still
// there and linked to the cloud file. The cloud's move waits for that
// report, its cloud record back at the old place. Fetched at once, f stood
// in d2 and d1 both, d1/f going up as a new file. A record linked to
// another cloud item says nothing of this one: that move fetches.
TEST_F(DownloadHandlerTest, MoveOfAnItemGoneHereWithItsRecordWaitsForItsReport) {
  struct Case {
    const char* name;
    bool dir;
    bool removed;  // removed here rather than moved into d1
    bool linked;   // the record is the moved cloud item's
  };
  const Case cases[] = {
      {"file moved here", false, false, true},
      {"file removed here", false, true, true},
      {"folder moved here", true, false, true},
      {"file's record linked to another cloud item", false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = "k" + std::to_string(n++);
    stdfs::create_directories(P(k + "/d1"));
    stdfs::create_directories(P(k + "/d2"));
    if (c.dir) {
      stdfs::create_directories(P(k + "/f"));
    } else {
      WriteFile(P(k + "/f"), "base");
    }
    for (const auto& rel : {k, k + "/d1", k + "/d2", k + "/f"}) AddLocal(rel);
    if (!c.linked) LinkLocal(k + "/f", "f-other" + k);
    AddRemote(k, "f-" + k, true, EntryState::Synced);
    AddRemote(k + "/d1", "f-d1" + k, true, EntryState::Synced);
    AddRemote(k + "/d2", "f-d2" + k, true, EntryState::Synced);
    AddRemote(k + "/d2/f", "f-f" + k, c.dir, EntryState::Downloading);
    if (c.removed) {
      // Moved out of the tree: its number stays taken for the next case.
      stdfs::rename(P(k + "/f"), outside_ + "/" + k);
    } else {
      stdfs::rename(P(k + "/f"), P(k + "/d1/f"));
    }
    if (c.linked) LinkLocal(k + "/f", "f-f" + k);
    const auto retries = retry_->Events().size();
    const auto tasks = tasks_->Created().size();
    auto op = Op(OperationAction::Move, k + "/d2/f", c.dir, k + "/f");
    op->FileID = "f-f" + k;
    handler_->HandleOperation(op);
    if (!c.linked) {
      EXPECT_EQ(tasks_->Created().size(), tasks + 1) << "the cloud file is fetched at its new place";
      continue;
    }
    EXPECT_EQ(tasks_->Created().size(), tasks) << "nothing is fetched";
    EXPECT_FALSE(stdfs::exists(P(k + "/d2/f")));
    EXPECT_EQ(stdfs::exists(P(k + "/d1/f")), !c.removed);
    const auto rec = Local(k + "/f");
    EXPECT_EQ(rec ? rec->RemoteFileID : "", op->FileID) << "the record the report pairs with went";
    EXPECT_EQ(Remote(k + "/d2/f"), nullptr);
    const auto back = Remote(k + "/f");
    EXPECT_EQ(back ? back->ID : "", op->FileID);
    EXPECT_EQ(retry_->Events().size(), retries + 1);
    if (retry_->Events().size() == retries + 1) {
      EXPECT_EQ(retry_->Events().back()->MoveFromPath, P(k + "/f"));
    }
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

// A cloud rename or move onto the name of a local folder that stepped aside
// for the cloud's name before its report was read: the name is free on disk
// while the folder's record still holds it. Moved there then, the folder's
// record could not follow (the record update failed after the disk move).
// Nothing moves until that report takes the record away; then it goes
// through, disk and records agreeing.
TEST_F(DownloadHandlerTest, ChangeOntoANameTheRecordOfAFolderGoneFromItHoldsWaitsForIt) {
  struct Case {
    const char* name;
    OperationAction action;
    std::string target;  // below the case's folder
  };
  const Case cases[] = {{"rename", OperationAction::Rename, "n"}, {"move", OperationAction::Move, "m/n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string("held-") + std::to_string(&c - cases);
    const std::string from = dir + "/d", to = dir + "/" + c.target;
    stdfs::create_directories(P(dir + "/m"));
    stdfs::create_directories(P(from));
    WriteFile(P(from + "/x"), "x");
    stdfs::create_directories(P(to));
    AddLocal(dir);
    AddLocal(dir + "/m");
    AddLocal(from);
    AddLocal(from + "/x");
    AddLocal(to, EntryState::Uploading);
    const std::string heldID = Local(to)->ID;
    stdfs::rename(P(to), P(to + "(1)"));  // stepped aside; its report still to come
    AddRemote(dir, "f-" + dir, true, EntryState::Synced);
    AddRemote(dir + "/m", "f-m-" + dir, true, EntryState::Synced);
    AddRemote(to, "f-d-" + dir, true);
    AddRemote(to + "/x", "f-x-" + dir);
    const auto retries = retry_->Events().size();
    const auto rows = HistoryErrors().size();
    handler_->HandleOperation(Op(c.action, to, true, from));
    EXPECT_EQ(retry_->Events().size(), retries + 1);
    EXPECT_EQ(HistoryErrors().size(), rows);
    EXPECT_EQ(ReadFile(P(from + "/x")), "x");
    EXPECT_FALSE(stdfs::exists(P(to)));
    ASSERT_NE(Local(from), nullptr);
    ASSERT_NE(Local(to), nullptr);
    EXPECT_EQ(Local(to)->ID, heldID);
    // The folder's report takes its record away; the cloud's change, tried
    // again, carries the folder and its record together.
    ASSERT_TRUE(local_->DeleteFileByPath(ctx_, P(to)));
    if (Remote(to) == nullptr) {
      std::string at = P(from);
      if (runtime::DirPath(at) != runtime::DirPath(P(to))) {
        ASSERT_FALSE(remote_->MoveFileByPath(ctx_, at, runtime::DirPath(P(to))));
        at = runtime::JoinPath(runtime::DirPath(P(to)), "d");
      }
      ASSERT_FALSE(remote_->RenameFileByPath(ctx_, at, "n"));
    }
    handler_->HandleOperation(Op(c.action, to, true, from));
    EXPECT_EQ(HistoryErrors().size(), rows + 1);
    EXPECT_EQ(HistoryErrors().back(), "");
    EXPECT_EQ(ReadFile(P(to + "/x")), "x");
    EXPECT_FALSE(stdfs::exists(P(from)));
    ASSERT_NE(Local(to), nullptr);
    EXPECT_NE(Local(to)->ID, heldID);
    EXPECT_NE(Local(to + "/x"), nullptr);
    EXPECT_EQ(Local(from), nullptr);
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

}  // namespace
}  // namespace sylvane::syncoperationhandler
