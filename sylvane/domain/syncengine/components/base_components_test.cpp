/*
 * Runs whole component sets, and the free functions behind them, against a temporary folder with
 * real database files, while the cloud, settings and task manager are test doubles. A test builds
 * an option with MakeOption, may plant files, records or a saved cursor first, then builds the
 * components and checks the returned events, the snapshot records, the files on disk or the option
 * the build has written back into. State that must exist before the engine looks at it, such as a
 * cursor or a damaged file, has to be in place before New...Components runs, because the cursor
 * check and the opening of stores happen there.
 */
#include "sylvane/domain/syncengine/components/base_components.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/testdoubles/engine_neighbours_test_util.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::components {
namespace {

// Owns the folders and doubles of one test. The root to sync and the data folder are siblings
// under base_, so the engine's own databases are not seen by scans of the root.
class BaseComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time in separate processes from sharing a
    // folder, which TearDown removes whole.
    base_ = std::filesystem::temp_directory_path() / ("components-" + runtime::NewUuidString());
    std::filesystem::create_directories(base_ / "root");
    data_ = (base_ / "data").string();
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Gives a fresh option on each call, over the same data folder, clock, settings and task
  // manager. Building twice from two options therefore acts like a restart of the engine: what
  // carries over is what lies on disk. The cloud double is new each time, so children added to one
  // are unknown to the next.
  OptionPtr MakeOption() {
    auto opt = std::make_shared<Option>();
    // The context carries the fake clock, the same one SaveCursor reads, so a cursor's age is
    // exact and does not grow with the test's running time.
    opt->ctx = ctx_;
    opt->vesk = std::make_shared<testdoubles::FakeVesk>();
    opt->rootPath = (base_ / "root").string();
    opt->syncRootID = "cloud-root";
    opt->driveID = "drive";
    opt->filterPolicy = ignorematcher::NewFilterPolicy("d", "u");
    opt->dbDirPath = data_;
    opt->idGenerator =
        std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
    opt->syncMode = "fullsync";
    opt->configStore = config_;
    opt->repoFactory = composition::NewRepoFactory();
    // Captures the pointer itself rather than the fixture, so the hook returns the one double
    // whose calls the tests read through tm_.
    opt->newTaskManager = [tm = tm_](const Option&, bool) -> clienterror::Result<TaskManagerPtr> { return tm; };
    return opt;
  }
  // A cursor saved `age` before the fake clock's now.
  void SaveCursor(runtime::Duration age) {
    // Writes through its own handle and closes it again, so it must run while no engine has the
    // data folder open. An ASSERT that fails here leaves just this helper; the calling test goes
    // on.
    auto db = sqlite::OpenDatabaseFile(data_, "cursor");
    ASSERT_TRUE(db);
    auto repo = composition::NewRepoFactory()->NewDeltaCursorRepo(*db, {});
    ASSERT_TRUE(repo);
    const auto now = runtime::Time::Now(*clock_);
    ASSERT_FALSE((*repo)->SaveDeltaCursor(ctx_, entity::RemoteDeltaCursor{"cloud-root", "cur-1", now.Add(-age)}));
    (void)db->Close();
  }

  // Must stay above ctx_: members are initialised in the order they are declared, and ctx_ is
  // built from this pointer.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::shared_ptr<testdoubles::FakeConfigStore> config_ = std::make_shared<testdoubles::FakeConfigStore>();
  std::shared_ptr<testdoubles::FakeTaskManager> tm_ = std::make_shared<testdoubles::FakeTaskManager>();
  std::filesystem::path base_;
  std::string data_;
};

// A first start with no saved cursor creates the eight database files and asks for a combined
// scan.
TEST_F(BaseComponentsTest, DatabaseFilesAndAStaleEventFolder) {
  // The data folder exists beforehand with a leftover in evt. The event folder is emptied as a
  // whole on opening, so queued events of an earlier run do not come back.
  std::filesystem::create_directories(data_ + "/evt");
  { std::ofstream(data_ + "/evt/stale") << "old"; }
  auto opt = MakeOption();
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  for (const char* f : {"evt/evt", "lsnp", "rsnp", "cursor", "lretry", "rretry", "dlhst", "ulhst"})
    EXPECT_TRUE(std::filesystem::exists(data_ + "/" + f)) << f;
  EXPECT_FALSE(std::filesystem::exists(data_ + "/evt/stale"));
  // The option is also an output: building fills in the local root's id, the scan flag and the
  // cursor.
  EXPECT_FALSE(opt->localRootID.empty());
  EXPECT_TRUE(opt->combineScan) << "no saved cursor";
  EXPECT_EQ(opt->DeltaCursor(), "");
  (*c)->Stop({});
  const auto calls = tm_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Destroy"), calls.end());
}

// A damaged snapshot store must not read as an empty or partial one: the
// two snapshots and the cursor are set aside together (kept, not deleted)
// and the engine starts over with a full scan, as on a first sync.
TEST_F(BaseComponentsTest, DamagedSnapshotStoresAreSetAsideAndRebuilt) {
  // Opened for reading and writing at once because an output stream alone would truncate the file;
  // this way the bytes outside the zeroed range and the file's length stay as they were. For
  // offset 4096 and length 4096, bytes 4096 to 8191 are cleared.
  const auto zero = [](const std::string& path, std::int64_t offset, std::int64_t len) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << path;
    f.seekp(offset);
    const std::string zeros(static_cast<std::size_t>(len), '\0');
    f.write(zeros.data(), len);
  };
  // The folder gets something inside it, so that a plain remove, which takes an empty folder,
  // would not be enough to clear the path.
  const auto folder = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/inside");
  };
  // The first case is the control: the same steps without damage must keep the cursor and set
  // nothing aside. The 100 bytes of the header case are the length of an SQLite file header.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;  // empty: left whole
  } cases[] = {
      {"whole", {}},
      {"local snapshot page zeroed", [&](const std::string& d) { zero(d + "/lsnp", 4096, 4096); }},
      {"remote snapshot header zeroed", [&](const std::string& d) { zero(d + "/rsnp", 0, 100); }},
      {"folder in the local snapshot's place", [&](const std::string& d) { folder(d + "/lsnp"); }},
      {"folder in the cursor's place", [&](const std::string& d) { folder(d + "/cursor"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    {
      // A complete first run makes real stores to damage. It is stopped, and its pointer dropped
      // at the end of the block, before the files are touched.
      auto first = NewFullSyncComponents(MakeOption());
      ASSERT_TRUE(first) << first.error().Text();
      (*first)->Stop({});
    }
    // An hour is within the age limit, as the undamaged case shows, so a cleared cursor in the
    // other cases comes from the damage and not from age.
    SaveCursor(std::chrono::hours(1));
    if (c.damage) c.damage(data_);
    auto opt = MakeOption();
    auto again = NewFullSyncComponents(opt);
    ASSERT_TRUE(again) << again.error().Text();
    std::set<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      const auto name = e.path().filename().string();
      // Cuts the name at the mark, so "lsnp.damaged-17" counts as "lsnp" whatever the time stamp
      // is.
      if (name.find(".damaged-") != std::string::npos) aside.insert(name.substr(0, name.find(".damaged-")));
    }
    if (c.damage) {
      // Both snapshots are expected aside even where one of them, or just the cursor, was damaged:
      // records of one side without the other would be read as differences to sync.
      EXPECT_TRUE(aside.contains("lsnp") && aside.contains("rsnp")) << aside.size();
      EXPECT_TRUE(opt->combineScan) << "a rebuild starts from a full scan";
      EXPECT_EQ(opt->DeltaCursor(), "");
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_FALSE(opt->combineScan);
      EXPECT_EQ(opt->DeltaCursor(), "cur-1");
    }
    // Checks for a regular file, not mere existence, because a folder left in the store's place
    // would pass the weaker test.
    for (const char* f : {"lsnp", "rsnp", "cursor"})
      EXPECT_TRUE(std::filesystem::is_regular_file(data_ + "/" + f)) << f;
    (*again)->Stop({});
  }
}

// Lost watcher events: the root is scanned again and its items reach the
// scanner's handler as full-scan events; a rescan after the scanner is gone
// does nothing.
TEST_F(BaseComponentsTest, LocalRescanScansTheRootAgain) {
  { std::ofstream(base_ / "root" / "missed.txt") << "x"; }
  auto opt = MakeOption();
  // Guards events and uncompleted, which are written from the scanner's callbacks while the test
  // thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fsevent::EventPtr> events;
  int uncompleted = 0;
  opt->uncompletedCallback = [&] {
    std::lock_guard l(mu);
    ++uncompleted;
  };
  // The scanner is built directly, with an empty snapshot and no engine around it, so the events
  // seen here can come from the rescan alone.
  auto scanner = std::make_shared<scanner::LocalFileScanner>(
      ctx_, std::make_shared<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>>(), 2,
      ignorematcher::NewFilterMatcherImpl(opt->filterPolicy), opt->idGenerator, log::Logger());
  scanner->SetDefaultEvtHandleFunc([&](const runtime::Context&, const fsevent::EventPtr& e) {
    std::lock_guard l(mu);
    events.push_back(e);
    cv.notify_all();
  });
  auto rescan = NewLocalRescanFunc(scanner, opt);
  rescan(ctx_, opt->rootPath);
  {
    std::unique_lock l(mu);
    // One scan gives two events here, the root itself and missed.txt. The time limit turns a
    // rescan that reports nothing into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return events.size() >= 2; }));
    EXPECT_EQ(uncompleted, 1);
    bool found = false;
    for (const auto& e : events) {
      EXPECT_EQ(e->EventType, fsevent::EventType::FullScanEvent);
      found = found || e->Path == opt->rootPath + "/missed.txt";
    }
    EXPECT_TRUE(found);
  }
  // The rescan function holds the scanner weakly, so dropping this pointer is what ends it. The
  // next call must return before it tells the engine of work: a count of 2 would leave the engine
  // waiting for a scan that cannot run.
  scanner.reset();
  rescan(ctx_, opt->rootPath);
  std::lock_guard l(mu);
  EXPECT_EQ(uncompleted, 1);
}

// What the agreement check found on the cloud alone goes to the cloud
// side as a scan's reports: a listed item as its create, a settled record
// the listing lacks as its delete. A record on its way, a path with
// nothing recorded and a listed item without a time give nothing.
TEST_F(BaseComponentsTest, CloudRereadIsReportedAsAScanWould) {
  auto opt = MakeOption();
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string root = opt->rootPath;
  const auto& records = (*c)->GetSnapshotSet().RemoteSnapshot;
  // Derives the ids from the name, so a row can state what it expects: "kept.txt" has file id
  // "cid-kept.txt" and revision "rev-kept.txt".
  auto record = [&](const std::string& name, entity::EntryState state) {
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = "cid-" + name;
    re->ParentID = "cloud-root";
    re->Name = name;
    re->DriveID = "drive";
    re->Size = 4;
    re->Hash = "HASH";
    re->RevisionID = "rev-" + name;
    re->State = state;
    ASSERT_FALSE(records->AddFileParentPath(ctx_, root, re));
  };
  record("kept.txt", entity::EntryState::Synced);
  record("going.txt", entity::EntryState::Uploading);
  vesk::FileInfo fresh;
  fresh.DriveID = "drive";
  fresh.FileID = "cid-fresh";
  fresh.Name = "fresh.txt";
  fresh.ParentFileID = "cloud-root";
  fresh.RevisionID = "rev-fresh";
  fresh.Type = "file";
  fresh.Size = 5;
  fresh.ContentHash = "FRESH";
  fresh.UpdatedAt = "2026-01-02T03:04:05.678Z";
  // A copy of the good item with its own name and id and an empty time, so the missing time is the
  // sole reason for it to be refused.
  vesk::FileInfo timeless = fresh;
  timeless.Name = "timeless.txt";
  timeless.FileID = "cid-timeless";
  timeless.UpdatedAt = "";
  // One question to CloudRereadEvent and its answer. The fields from action onwards are read just
  // for rows that are reported; the others leave them empty.
  struct Row {
    const char* what;
    CloudReread item;
    bool reported;
    fsevent::EventAction action;
    std::string fileID, revisionID, hash;
    std::int64_t size;
  };
  const std::vector<Row> rows = {
      {"listed",
       {root + "/fresh.txt", fresh},
       true,
       fsevent::EventAction::Create,
       "cid-fresh",
       "rev-fresh",
       "FRESH",
       5},
      {"settled record not listed",
       {root + "/kept.txt", std::nullopt},
       true,
       fsevent::EventAction::Delete,
       "cid-kept.txt",
       "rev-kept.txt",
       "HASH",
       4},
      {"record on its way", {root + "/going.txt", std::nullopt}, false, {}, "", "", "", 0},
      {"nothing recorded", {root + "/nothing.txt", std::nullopt}, false, {}, "", "", "", 0},
      {"listed without a time", {root + "/timeless.txt", timeless}, false, {}, "", "", "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Asks the judging function directly rather than through RecheckCloud, so no event enters a
    // queue and the engine need not be started.
    const auto e = CloudRereadEvent(ctx_, r.item, records.get(), *opt->idGenerator);
    ASSERT_EQ(e != nullptr, r.reported);
    if (!e) continue;
    EXPECT_EQ(e->EventType, fsevent::EventType::FullScanEvent);
    EXPECT_EQ(e->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(e->Action, r.action);
    EXPECT_EQ(e->Path, r.item.path);
    EXPECT_EQ(e->Name, runtime::BaseName(r.item.path));
    // Holds for both kinds of report: the create takes its parent from the listing, the delete
    // from the stored record, and both name the cloud root.
    EXPECT_EQ(e->ParentFileID, "cloud-root");
    EXPECT_EQ(e->FileID, r.fileID);
    EXPECT_EQ(e->RevisionID, r.revisionID);
    EXPECT_EQ(e->Hash, r.hash);
    EXPECT_EQ(e->Size, r.size);
    // Compares against the zero id, so an event left without a number fails here.
    EXPECT_TRUE(e->ID.LargerThan(idgenerator::SequenceID{})) << "a sequence id, as a scan's";
  }
  (*c)->Stop({});
}

// A settled cloud record of a file with nothing here, or one still marked
// to come down, is reported as the scan's create of that file, as if first
// listed; a file or a local record at the path, a local item moved from
// there still linked to it, a record on its way up, a folder, or nothing
// recorded is not. One whose moved item's record went to another file (a
// download took its new name) is.
TEST_F(BaseComponentsTest, CloudRecordWithNothingHereIsReportedAsNew) {
  auto opt = MakeOption();
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string root = opt->rootPath;
  const auto& set = (*c)->GetSnapshotSet();
  auto record = [&](const std::string& name, entity::EntryType type, entity::EntryState state) {
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = "cid-" + name;
    re->ParentID = "cloud-root";
    re->Name = name;
    re->DriveID = "drive";
    re->Type = type;
    re->Size = 4;
    re->Hash = "HASH";
    re->RevisionID = "rev-" + name;
    re->State = state;
    ASSERT_FALSE(set.RemoteSnapshot->AddFileParentPath(ctx_, root, re));
  };
  // The link is RemoteFileID, which equals the ID that record() gives the cloud entry of the same
  // name. It survives a rename of the local record, which is how an item moved away can still be
  // tied to its old cloud path.
  auto localRecord = [&](const std::string& name) {
    auto le = std::make_shared<entity::LocalSnapshotEntry>();
    le->ID = "ino-" + name;
    le->Name = name;
    le->RemoteFileID = "cid-" + name;
    le->State = entity::EntryState::Synced;
    ASSERT_FALSE(set.LocalSnapshot->AddFileParentPath(ctx_, root, le));
  };
  // These five cloud records are alike, so their different answers come from what is on the local
  // side: nothing, a file, a record, a moved record, or a moved record that now belongs to another
  // file.
  for (const char* name : {"lost.txt", "on-disk.txt", "recorded.txt", "moved.txt", "taken.txt"})
    record(name, entity::EntryType::File, entity::EntryState::Synced);
  localRecord("taken.txt");
  // Steps for taken.txt: its local record moves to took.txt, then that record gets another file's
  // id and link. Nothing local points to "cid-taken.txt" any more, so the cloud file is due to
  // come down.
  ASSERT_FALSE(set.LocalSnapshot->RenameFileByPath(ctx_, root + "/taken.txt", "took.txt"));
  auto took =
      std::make_shared<entity::LocalSnapshotEntry>(**set.LocalSnapshot->GetFileByPath(ctx_, root + "/took.txt"));
  took->ID = "ino-downloaded";
  took->RemoteFileID = "cid-downloaded";
  ASSERT_FALSE(set.LocalSnapshot->UpdateEntryByPath(ctx_, root + "/took.txt", took));
  record("coming.txt", entity::EntryType::File, entity::EntryState::Downloading);
  record("going.txt", entity::EntryType::File, entity::EntryState::Uploading);
  record("folder", entity::EntryType::Dir, entity::EntryState::Synced);
  { std::ofstream(root + "/on-disk.txt") << "here"; }
  localRecord("recorded.txt");
  localRecord("moved.txt");
  // Unlike took.txt, this record keeps the link "cid-moved.txt" after the rename. Reporting a
  // create here would bring the file down a second time beside the moved one.
  ASSERT_FALSE(set.LocalSnapshot->RenameFileByPath(ctx_, root + "/moved.txt", "moved-on.txt"));
  for (const char* name : {"lost.txt", "on-disk.txt", "recorded.txt", "moved.txt", "taken.txt", "coming.txt",
                           "going.txt", "folder", "nothing.txt"}) {
    SCOPED_TRACE(name);
    const std::string path = root + "/" + name;
    const auto e = CloudRecordComesDownEvent(ctx_, path, *set.LocalSnapshot, *set.RemoteSnapshot, *opt->idGenerator);
    const std::string n = name;
    // The three names that must come down. The remaining six cover one reason each to stay silent.
    const bool due = n == "lost.txt" || n == "taken.txt" || n == "coming.txt";
    ASSERT_EQ(e != nullptr, due);
    if (std::string(name) != "lost.txt") continue;
    EXPECT_EQ(e->EventType, fsevent::EventType::FullScanEvent);
    EXPECT_EQ(e->EventSource, fsevent::EventSource::Cloud);
    EXPECT_EQ(e->Action, fsevent::EventAction::Create);
    EXPECT_EQ(e->Path, path);
    EXPECT_EQ(e->ParentFileID, "cloud-root");
    EXPECT_EQ(e->FileID, "cid-lost.txt");
    EXPECT_EQ(e->RevisionID, "rev-lost.txt");
    EXPECT_EQ(e->Hash, "HASH");
    EXPECT_EQ(e->Size, 4);
  }
  (*c)->Stop({});
}

// A cloud revision whose download was lost is reported as a scan's edit of
// the file, its record's revision; the same file edited here since, or a
// record settled meanwhile, gives none.
TEST_F(BaseComponentsTest, CloudEditThatNeverCameDownIsReportedAsAnEdit) {
  auto opt = MakeOption();
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string root = opt->rootPath;
  const std::string path = root + "/f.txt";
  const auto& set = (*c)->GetSnapshotSet();
  { std::ofstream(path) << "old"; }
  // The local record is filled from the real file's inode, size and time. If one of them differed
  // from the disk, the file would count as edited here and no event would come.
  auto st = fs::Lstat(path);
  ASSERT_TRUE(st);
  auto le = std::make_shared<entity::LocalSnapshotEntry>();
  le->ID = std::to_string(st->Inode);
  le->Name = "f.txt";
  le->Size = st->Size;
  le->LocalModify = st->ModTime.UnixNano();
  le->RemoteFileID = "cid-f";
  // The local record stands at rev-1 while the cloud record below is at rev-2 and still marked
  // Downloading: together these say that a newer revision was expected and did not arrive.
  le->RemoteRevisionID = "rev-1";
  le->State = entity::EntryState::Synced;
  ASSERT_FALSE(set.LocalSnapshot->AddFileParentPath(ctx_, root, le));
  auto re = std::make_shared<entity::RemoteSnapshotEntry>();
  re->ID = "cid-f";
  re->ParentID = "cloud-root";
  re->Name = "f.txt";
  re->DriveID = "drive";
  re->Size = 9;
  re->Hash = "NEWER";
  re->RevisionID = "rev-2";
  re->State = entity::EntryState::Downloading;
  ASSERT_FALSE(set.RemoteSnapshot->AddFileParentPath(ctx_, root, re));
  // Judges again on each call from the disk and both stores, so one lambda serves the three
  // situations below.
  const auto event = [&] {
    return CloudEditComesDownEvent(ctx_, path, *set.LocalSnapshot, *set.RemoteSnapshot, *opt->idGenerator);
  };
  const auto e = event();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->EventType, fsevent::EventType::FullScanEvent);
  EXPECT_EQ(e->EventSource, fsevent::EventSource::Cloud);
  EXPECT_EQ(e->Action, fsevent::EventAction::Modify);
  EXPECT_EQ(e->Path, path);
  EXPECT_EQ(e->FileID, "cid-f");
  EXPECT_EQ(e->RevisionID, "rev-2");
  EXPECT_EQ(e->Hash, "NEWER");
  EXPECT_EQ(e->Size, 9);
  EXPECT_TRUE(e->ID.LargerThan(re->SeqID)) << "newer than the record, or it reads as handled";
  // The revisions still differ at this point; the settled state alone must be enough to silence
  // the report.
  re->State = entity::EntryState::Synced;
  ASSERT_FALSE(set.RemoteSnapshot->UpdateEntryByPath(ctx_, path, re));
  EXPECT_EQ(event(), nullptr) << "settled meanwhile";
  // Puts the state back, so that the null after the next edit can be due to the file's change and
  // nothing else.
  re->State = entity::EntryState::Downloading;
  ASSERT_FALSE(set.RemoteSnapshot->UpdateEntryByPath(ctx_, path, re));
  { std::ofstream(path) << "edited here"; }
  // The new text has 11 bytes against 3 in the record, so the edit is visible by size even on a
  // file system with coarse times.
  EXPECT_EQ(event(), nullptr) << "edited here since: its own upload settles it";
  (*c)->Stop({});
}

// Only a file whose cloud record is gone loses its local record (one left
// half way up too: nothing is in flight when the check asks); one the cloud
// still holds, or a failed file (it has its own retries), keeps it. A
// folder's record goes with the records below it; one the cloud holds stays.
TEST_F(BaseComponentsTest, LocalRecordsGoOnlyWhereTheCloudRecordWent) {
  auto opt = MakeOption();
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string root = opt->rootPath;
  const auto& set = (*c)->GetSnapshotSet();
  // Adds a local record and, when inCloud is set, its partner under the same path in the cloud
  // snapshot. Nothing is put on the disk, so the choice rests on the records.
  auto record = [&](const std::string& name, entity::EntryType type, entity::EntryState state, bool inCloud) {
    auto le = std::make_shared<entity::LocalSnapshotEntry>();
    le->ID = "ino-" + name;
    le->Name = name;
    le->Type = type;
    le->State = state;
    ASSERT_FALSE(set.LocalSnapshot->AddFileParentPath(ctx_, root, le));
    if (!inCloud) return;
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = "cid-" + name;
    re->ParentID = "cloud-root";
    re->Name = name;
    re->Type = type;
    re->State = entity::EntryState::Synced;
    ASSERT_FALSE(set.RemoteSnapshot->AddFileParentPath(ctx_, root, re));
  };
  record("orphan.txt", entity::EntryType::File, entity::EntryState::Synced, false);
  record("paired.txt", entity::EntryType::File, entity::EntryState::Synced, true);
  record("folder", entity::EntryType::Dir, entity::EntryState::Synced, false);
  // A record below the folder that is not named in the request. It must go with its parent, or it
  // would be left without a folder above it.
  auto inside = std::make_shared<entity::LocalSnapshotEntry>();
  inside->ID = "ino-inside";
  inside->Name = "inside.txt";
  inside->State = entity::EntryState::Synced;
  ASSERT_FALSE(set.LocalSnapshot->AddFileParentPath(ctx_, root + "/folder", inside));
  record("paired-folder", entity::EntryType::Dir, entity::EntryState::Synced, true);
  record("stalled.txt", entity::EntryType::File, entity::EntryState::Uploading, false);
  record("failed.txt", entity::EntryType::File, entity::EntryState::Failed, false);
  // The last name has no record at all: asking to forget it must be harmless and must not stop the
  // others from being handled.
  const std::vector<std::string> names = {"orphan.txt",  "paired.txt", "folder",     "paired-folder",
                                          "stalled.txt", "failed.txt", "nothing.txt"};
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(root + "/" + n);
  (*c)->ForgetLocalRecords(paths);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto got = set.LocalSnapshot->GetFileByPath(ctx_, root + "/" + n);
    // A lookup may fail or may succeed with a null entry; both count as gone.
    const bool kept = got && *got != nullptr;
    EXPECT_EQ(kept, n == "paired.txt" || n == "paired-folder" || n == "failed.txt");
  }
  auto below = set.LocalSnapshot->GetFileByPath(ctx_, root + "/folder/inside.txt");
  EXPECT_FALSE(below && *below != nullptr) << "the records below a folder let go go with it";
  (*c)->Stop({});
}

// A burst of 10,000 rescan requests while a rescan runs asks for one more
// scan after it, not one per request.
TEST_F(BaseComponentsTest, RescanBurstAsksForAtMostTwoScans) {
  { std::ofstream(base_ / "root" / "missed.txt") << "x"; }
  auto opt = MakeOption();
  // Shared with the scan callbacks: a scan owed at the end may still run
  // after the test's own frame is gone.
  struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    int scans = 0;
    int events = 0;
    bool release = false;
  };
  auto st = std::make_shared<Counts>();
  // Called once for a scan that begins, which makes it the counter of scans.
  opt->uncompletedCallback = [st] {
    std::lock_guard l(st->mu);
    ++st->scans;
  };
  auto scanner = std::make_shared<scanner::LocalFileScanner>(
      ctx_, std::make_shared<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>>(), 2,
      ignorematcher::NewFilterMatcherImpl(opt->filterPolicy), opt->idGenerator, log::Logger());
  scanner->SetDefaultEvtHandleFunc([st](const runtime::Context&, const fsevent::EventPtr&) {
    // The event is counted before the wait, and the wait gives up the mutex, so the test can read
    // the counts while the scan is held. Once release is set, later events pass straight through.
    std::unique_lock l(st->mu);
    ++st->events;
    st->cv.notify_all();
    st->cv.wait(l, [&] { return st->release; });  // the first scan lasts the whole burst
  });
  auto rescan = NewLocalRescanFunc(scanner, opt);
  // The first call starts a scan that the handler holds; the other 9,999 find it running and fold
  // into one owed scan. The calls must return without waiting for the scan, since release is set
  // after the loop.
  for (int i = 0; i < 10000; ++i) rescan(ctx_, opt->rootPath);
  {
    std::unique_lock l(st->mu);
    // The owed scan cannot have begun yet, because the first one is still held in the handler.
    EXPECT_EQ(st->scans, 1);
    st->release = true;
    st->cv.notify_all();
    // Two scans of the root and its one file.
    ASSERT_TRUE(st->cv.wait_for(l, std::chrono::seconds(30), [&] { return st->events >= 4; }));
    EXPECT_EQ(st->scans, 2);
  }
  // Once the owed scan has finished, a new request starts a scan again. A
  // request made while that scan still ran is owed and runs after it, so a
  // loaded machine may see one more; never a lost or a doubled one.
  for (int i = 0;; ++i) {
    rescan(ctx_, opt->rootPath);
    // Locked after the rescan call, not before: the callback takes the same mutex and would
    // deadlock if it ran on this thread. The lock ends with each pass.
    std::unique_lock l(st->mu);
    if (st->scans >= 3) break;
    // With pauses of up to 10 ms, 3,000 passes give the owed scan about 30 seconds to finish
    // before the test gives up.
    ASSERT_LT(i, 3000) << "no scan after the burst";
    st->cv.wait_for(l, std::chrono::milliseconds(10));
  }
  std::lock_guard l(st->mu);
  // Two scans from the burst, one for the request that got through, and at most one more owed by a
  // request made while a scan ran: 2 + 1 + 1 = 4.
  EXPECT_LE(st->scans, 4);
}

// A combined scan paused while it lists its third page did not finish: no
// cursor may stand for it, so the resume scans side by side again.
TEST_F(BaseComponentsTest, CombinedScanPausedMidListingIsRepeated) {
  auto opt = MakeOption();
  auto vesk = std::static_pointer_cast<testdoubles::FakeVesk>(opt->vesk);
  for (int i = 0; i < 10; ++i) {
    vesk::FileInfo f;
    f.DriveID = "drive";
    f.FileID = "F" + std::to_string(i);
    f.Name = "f" + std::to_string(i);
    f.Type = "file";
    f.UpdatedAt = "2024-01-02T03:04:05.678Z";
    vesk->AddChild("cloud-root", f);
  }
  // Ten files in pages of two: the pages begin at items 0, 2 and 4, so the marker "4" asks for the
  // third page, with two pages already delivered and two still to come after it.
  vesk->SetPageSize(2);
  std::mutex mu;
  std::condition_variable cv;
  int thirdPages = 0;
  vesk->SetCallHook([&](const testdoubles::FakeVesk::Call& call) {
    // Other pages pass at once; the scan is held at this one point.
    if (call.marker != "4") return;
    {
      // The lock is given up before the wait below, or the test thread could not see the count and
      // would not reach the Pause that ends the wait.
      std::lock_guard l(mu);
      ++thirdPages;
    }
    cv.notify_all();
    call.ctx.Done().Wait();  // until the scanner is stopped
  });
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(opt->combineScan);
  ASSERT_FALSE((*c)->Start());
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return thirdPages == 1; });
  }
  EXPECT_TRUE((*c)->ScanIncomplete()) << "no turn may save a cursor meanwhile";
  // A cursor saved all the same (by an older engine, say) must not survive.
  ASSERT_FALSE((*c)->DeltaRepo()->SaveDeltaCursor(
      ctx_, entity::RemoteDeltaCursor{"cloud-root", "cur-1", runtime::Time::Now(*clock_)}));
  (*c)->Pause();
  // Pausing must have removed the cursor saved just above, and a lookup with nothing stored comes
  // back as a failed result.
  auto cursor = (*c)->DeltaRepo()->GetDeltaCursor(ctx_, "cloud-root");
  EXPECT_FALSE(cursor);
  // Cleared by hand, so that the true seen after Resume must have been set by Resume itself.
  opt->combineScan = false;
  ASSERT_FALSE((*c)->Resume());
  EXPECT_TRUE(opt->combineScan);
  {
    std::unique_lock l(mu);
    // The same page is asked for a second time, which shows that the scan really ran again from
    // the start and that the flag was not merely set.
    cv.wait(l, [&] { return thirdPages == 2; });
  }
  (*c)->Stop({});
}

TEST_F(BaseComponentsTest, HistoryRepositoriesHandedInMeanNoHistoryFiles) {
  auto opt = MakeOption();
  // A set with nothing in it still counts as handed in: what matters is that the option has one,
  // not what it holds.
  opt->historyRepoSet = HistoryRepoSet{};
  auto c = NewBackupComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(std::filesystem::exists(data_ + "/dlhst"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/ulhst"));
}

// Every Resume builds the handlers anew: a backup mapping's delete switch
// must carry over to them, or local deletions stop reaching the cloud
// after a pause.
TEST_F(BaseComponentsTest, BackupDeleteSwitchOutlivesPauseAndResume) {
  auto opt = MakeOption();
  opt->syncMode = "backup";
  // Keeps the upload handlers in the order they were built, so uploads[0] belongs to construction
  // and each later one to a Resume.
  std::vector<std::shared_ptr<testdoubles::FakeOperationHandler>> uploads;
  opt->newOperationHandlers =
      [&](const Option&, const SnapshotSet&, const HistoryRepoSet&, const EventQueueSet&, const TaskManagerPtr&,
          const std::shared_ptr<ProgressProcessor>&) -> clienterror::Result<OperationHandlerPair> {
    uploads.push_back(std::make_shared<testdoubles::FakeOperationHandler>("up"));
    return OperationHandlerPair{uploads.back(), std::make_shared<testdoubles::FakeOperationHandler>("down")};
  };
  auto c = NewBackupComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  // The first pair is built with the components, before a Start, so the switch can be set on it at
  // once.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0]->EnableDelete());
  (*c)->SetEnableDeleteOperation(true);
  EXPECT_TRUE(uploads[0]->EnableDelete());
  (*c)->Pause();
  ASSERT_FALSE((*c)->Resume());
  ASSERT_EQ(uploads.size(), 2u);
  // A new handler starts with deletes off, as the check on uploads[0] showed, so true here can
  // come just from the remembered switch.
  EXPECT_TRUE(uploads[1]->EnableDelete());
  (*c)->SetEnableDeleteOperation(false);
  (*c)->Pause();
  ASSERT_FALSE((*c)->Resume());
  ASSERT_EQ(uploads.size(), 3u);
  // The last setting wins: a switch remembered as on from the first round would show here.
  EXPECT_FALSE(uploads[2]->EnableDelete());
  (*c)->Stop({});
}

// Covers the edge of the age limit and its default. Three days are 72 hours, so for a setting of 0
// or below, 71 hours is kept and 73 is cleared.
TEST_F(BaseComponentsTest, CursorAgeAgainstItsLimit) {
  struct Case {
    const char* name;
    std::int64_t limitSetting;
    runtime::Duration age;
    bool kept;
  };
  const Case cases[] = {
      {"exactly at the limit is kept", 60, std::chrono::seconds(60), true},
      {"a moment older is cleared", 60, std::chrono::seconds(60) + std::chrono::milliseconds(1), false},
      {"0 means three days", 0, std::chrono::hours(71), true},
      {"negative means three days", -5, std::chrono::hours(73), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(data_);
    // The setting and the cursor must both be in place before the components are built, as the age
    // is judged during the build.
    config_->deltaCursorExpTime = tc.limitSetting;
    SaveCursor(tc.age);
    auto opt = MakeOption();
    auto c = NewFullSyncComponents(opt);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(opt->combineScan, !tc.kept);
    EXPECT_EQ(opt->DeltaCursor(), tc.kept ? "cur-1" : "");
    // Looks in the store as well as in the option: a stale cursor left on disk would be found
    // again by the next start.
    auto stored = (*c)->DeltaRepo()->GetDeltaCursor(ctx_, "cloud-root");
    EXPECT_EQ(stored.has_value(), tc.kept);
    (*c)->Stop({});
  }
}

// Forwards to the composition root's factory and notes what it built.
class RecordingRepoFactory final : public RepoFactory {
 public:
  // Notes the call and then forwards it, so a repository whose building fails is noted too. The
  // five other overrides work the same way.
  clienterror::Result<EventRepoPtr> NewEventRepo(const sqlite::DatabaseFile& db, const log::Logger& l,
                                                 EventStoreOptions opt) override {
    note("event", db);
    return real_->NewEventRepo(db, l, std::move(opt));
  }
  clienterror::Result<EventRepoPtr> NewRetryEventRepo(const sqlite::DatabaseFile& db, const log::Logger& l,
                                                      EventStoreOptions opt) override {
    note("retry", db);
    return real_->NewRetryEventRepo(db, l, std::move(opt));
  }
  clienterror::Result<std::shared_ptr<repo::SnapshotRepo<entity::LocalSnapshotEntry>>> NewLocalSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& l) override {
    note("local snapshot", db);
    return real_->NewLocalSnapshotRepo(db, l);
  }
  clienterror::Result<std::shared_ptr<repo::SnapshotRepo<entity::RemoteSnapshotEntry>>> NewRemoteSnapshotRepo(
      const sqlite::DatabaseFile& db, const log::Logger& l) override {
    note("remote snapshot", db);
    return real_->NewRemoteSnapshotRepo(db, l);
  }
  clienterror::Result<std::shared_ptr<repo::HistoryRepo>> NewHistoryRepo(const sqlite::DatabaseFile& db,
                                                                         const log::Logger& l) override {
    note("history", db);
    return real_->NewHistoryRepo(db, l);
  }
  clienterror::Result<std::shared_ptr<repo::RemoteDeltaCursorRepo>> NewDeltaCursorRepo(const sqlite::DatabaseFile& db,
                                                                                       const log::Logger& l) override {
    note("cursor", db);
    return real_->NewDeltaCursorRepo(db, l);
  }
  // Returns a copy made under the lock, so the caller can compare it while the factory stays in
  // use.
  std::multiset<std::string> Built() const {
    std::lock_guard l(mu_);
    return built_;
  }

 private:
  // Joins the kind with the file's bare name, such as "history dlhst", which ties a repository to
  // the database it was built on: a history opened on the wrong file would show.
  void note(const std::string& kind, const sqlite::DatabaseFile& db) {
    std::lock_guard l(mu_);
    built_.insert(kind + " " + std::filesystem::path(db.DBPath).filename().string());
  }
  RepoFactoryPtr real_ = composition::NewRepoFactory();
  mutable std::mutex mu_;
  // A multiset, so a repository built twice on one file appears twice and fails the comparison.
  std::multiset<std::string> built_;
};

TEST_F(BaseComponentsTest, EveryRepositoryComesFromTheFactory) {
  auto opt = MakeOption();
  auto repos = std::make_shared<RecordingRepoFactory>();
  opt->repoFactory = repos;
  auto c = NewFullSyncComponents(opt);
  ASSERT_TRUE(c) << c.error().Text();
  // The full list for one engine. Both snapshots, both retry queues and both histories have their
  // own file, and the comparison is exact: an extra repository fails as much as a lacking one.
  const std::multiset<std::string> want = {"cursor cursor",       "event evt",           "history dlhst",
                                           "history ulhst",       "retry lretry",        "retry rretry",
                                           "local snapshot lsnp", "remote snapshot rsnp"};
  EXPECT_EQ(repos->Built(), want);
  (*c)->Stop({});
}

TEST_F(BaseComponentsTest, NoRepositoryFactoryFailsBeforeAnyDatabase) {
  auto opt = MakeOption();
  opt->repoFactory = nullptr;
  auto c = NewFullSyncComponents(opt);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrNilRepoFactory)) << c.error().Text();
  // The check comes before the stores are opened, so a misconfigured option leaves no half-made
  // data folder that a later start would take for an earlier run.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/lsnp"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/cursor"));
}

TEST_F(BaseComponentsTest, UnreadableRootFailsBeforeAnyDatabase) {
  auto opt = MakeOption();
  // The path lies inside the test's folder but was not created, so reading the root fails whatever
  // machine the test runs on.
  opt->rootPath = (base_ / "missing").string();
  auto c = NewFullSyncComponents(opt);
  ASSERT_FALSE(c);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/lsnp"));
  EXPECT_TRUE(tm_->Calls().empty()) << "no task manager was made";
}

}  // namespace
}  // namespace sylvane::components
