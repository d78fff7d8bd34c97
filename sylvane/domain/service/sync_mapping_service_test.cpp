// The mapping service over real folders, the SQLite mapping table (read back
// with the sqlite3 CLI), the device service over a fixed partition table and
// fakes of the cloud and the engines.

#include "sylvane/domain/service/sync_mapping_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/domain/service/fake_engines_test_util.h"
#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::service {
namespace {

namespace stdfs = std::filesystem;
using entity::SyncMapping;

// Renders a time as UTC text with milliseconds, the form the table holds, so tests can compare a
// column with the fake clock as plain strings.
std::string MappingTimeText(runtime::SysTime t) { return runtime::FormatRFC3339Milli(runtime::Time::FromSys(t).UTC()); }

// The cloud's device list: its first page holds at most `limit` devices.
class FakeDeviceClient final : public repo::CloudSyncDeviceClient {
 public:
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context&, std::int32_t limit, const std::string&) override {
    // The page is cut at the smaller of the two sizes, and the marker returned with it stays
    // empty. With 150 bound devices and a limit of 100, the last 50 are not reported at all.
    std::vector<entity::DeviceModel> page(bound.begin(), bound.begin() + std::min<std::size_t>(bound.size(), limit));
    return std::pair{page, std::string()};
  }
  clienterror::Error BindDevice(const runtime::Context&, entity::DeviceModel& d) override {
    // Every device bound through this call gets the same id, which lets tests work out a mapping's
    // id before the service has created it.
    d.DeviceID = "dev-1";
    entity::DeviceModel b = d;
    bound.push_back(b);
    return {};
  }
  // Tests fill this before Build to choose what the merge finds; BindDevice appends to it as well.
  std::vector<entity::DeviceModel> bound;
};

// The cloud's mappings by device name, paged by index.
class FakeMappingClient final : public repo::CloudSyncMappingClient {
 public:
  explicit FakeMappingClient(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  clienterror::Result<std::pair<std::vector<SyncMapping>, std::string>> ListSyncMapping(
      const runtime::Context&, const entity::DeviceModel& device, std::int32_t limit,
      const std::string& marker) override {
    ++listCalls;
    // Indexing creates an empty list for an unknown device name, so such a device gets an empty
    // page and not an error.
    auto& all = byDevice[device.DeviceName];
    // The marker is the decimal index of the first record still to send; an empty one starts from
    // the beginning.
    const std::size_t from = marker.empty() ? 0 : std::stoul(marker);
    std::vector<SyncMapping> page;
    for (std::size_t i = from; i < all.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
      SyncMapping m = all[i];
      // The fields that only make sense on this machine are blanked, so the service has to rebuild
      // id, path and file-system id from the cloud's own fields.
      m.ID.clear();
      m.LocalPath.clear();
      m.FsID.clear();
      // Whatever device a seeded record names, it comes back under the device that was asked for.
      m.DeviceName = device.DeviceName;
      m.DeviceID = device.DeviceID;
      page.push_back(m);
    }
    // The marker is given only while records remain. With 126 records and a limit of 50 the
    // markers run "50", "100" and then empty, which ends the listing.
    const std::size_t next = from + page.size();
    return std::pair{page, next < all.size() ? std::to_string(next) : std::string()};
  }
  clienterror::Error CreateSyncMapping(const runtime::Context&, SyncMapping& m) override {
    // A request without a root folder gets a fixed id, as if the cloud had made the folder. The
    // record is changed in place, so the caller sees it.
    if (m.SyncRootID.empty()) m.SyncRootID = "root-new";
    m.FsIDOnCloud = m.FsID;
    // Both times come from the fake clock, so a new record has age zero until a test advances the
    // clock.
    m.CreatedAt = m.UpdatedAt = MappingTimeText(clock_->Now());
    byDevice[m.DeviceName].push_back(m);
    return {};
  }
  clienterror::Error UpdateSyncMapping(const runtime::Context&, SyncMapping&) override { return {}; }
  // Counts the request and answers with deleteErr; the entry in byDevice stays either way.
  clienterror::Error DeleteSyncMapping(const runtime::Context&, SyncMapping&) override {
    ++deletes;
    return deleteErr;
  }
  std::map<std::string, std::vector<SyncMapping>> byDevice;
  int listCalls = 0;
  int deletes = 0;
  // Empty by default, which means success; a test sets it to make the cloud refuse a deletion.
  clienterror::Error deleteErr;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

// Names are built from the root id alone, so an expected name can be written down without any
// set-up: "r-docs" gives "Cloud r-docs".
class FakeRootNames final : public SyncRootNameSource {
 public:
  clienterror::Result<std::string> GetFileName(const runtime::Context&, const std::string&,
                                               const std::string& fileID) override {
    return "Cloud " + fileID;
  }
  clienterror::Result<std::map<std::string, std::string>> BatchGetFileName(
      const runtime::Context&, const std::vector<SyncMapping>& ms) override {
    std::map<std::string, std::string> out;
    // Works on a copy because the input is const and GetID may fill in the record. The key is the
    // mapping's id, not its root id, as the interface asks.
    for (auto m : ms) out[m.GetID()] = "Cloud " + m.SyncRootID;
    return out;
  }
};

// Sets up real folders and a real table, with a fake clock and fake cloud and engines. The service
// itself is made only by Build, so a test can first seed whatever the merge at construction is to
// find.
class SyncMappingServiceTest : public testutil::TempDirTest {
 protected:
  SyncMappingServiceTest() : TempDirTest("mappingsvc", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    // Symlinks in the temporary path are resolved first, so the mount points below and the folders
    // under test share one spelling.
    root_ = stdfs::canonical(dir_).string();
    stdfs::create_directories(root_ + "/vfat");
    stdfs::create_directories(root_ + "/usb/data");
    stdfs::create_directories(root_ + "/Docs");
    // Two mounts lie below "/", so a folder must be matched to its nearest mount point and not
    // simply to the first that contains it. The serial 0x1a2b appears as file-system id "1a2b"
    // locally and as decimal "6699" in a cloud backup record.
    partitions_ = {{"/dev/a", "/", "ext4", "DRIVE_FIXED", 0x1a2b, {}, ""},
                   {"/dev/b", root_ + "/vfat", "vfat", "DRIVE_FIXED", 0x77, {}, ""},
                   {"/dev/c", root_ + "/usb", "ext4", "DRIVE_REMOVABLE", 0x88, {}, "STICK"}};
    auto w = LocalDeviceWatcher::New(
        ctx_, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
        [this] { return clienterror::Result<std::vector<entity::DiskPartition>>(partitions_); }, "",
        log::GetDefaultLogger());
    ASSERT_TRUE(w);
    ldw_ = *w;
    // An error converts to true when something failed, while a result converts to true when it
    // holds a value. Hence ASSERT_FALSE here and ASSERT_TRUE on the lines around it.
    ASSERT_FALSE(ldw_->Start());
    devices_ = std::make_shared<DeviceServiceImpl>(ldw_, deviceClient_);
    auto r = composition::OpenSyncMappingRepo(root_ + "/user", log::GetDefaultLogger());
    ASSERT_TRUE(r);
    repo_ = *r;
  }
  void TearDown() override {
    // The order runs against that of construction: the service goes before the watcher its devices
    // come from, and the folder holding the table and the engine data goes last.
    svc_.reset();
    ldw_->Stop();
    TempDirTest::TearDown();
  }

  // Call this after seeding repo_, deviceClient_, cloud_ or installation_, because New merges the
  // table with the cloud before it returns.
  void Build() {
    SyncMappingServiceOptions o;
    o.DomainID = "d1";
    o.UserID = "u1";
    o.DataPath = root_ + "/data";
    o.InstallationID = installation_;
    o.MappingRepo = repo_;
    o.Devices = devices_;
    o.CloudMappings = cloud_;
    o.RootNames = std::make_shared<FakeRootNames>();
    o.Engines = engines_;
    o.OpenHistoryRepo = composition::HistoryRepoOpenerFor(log::GetDefaultLogger());
    // The folders' own file systems: ext4 unless a test says otherwise.
    o.PathFsType = [this](const std::string& path) -> clienterror::Result<std::int64_t> {
      // Matches the folder itself or anything below it. The added slash keeps an entry for "/shm"
      // from also covering "/shm2".
      for (const auto& [folder, type] : ownFsTypes_) {
        if (path == folder || path.starts_with(folder + "/")) return type;
      }
      return 0xEF53;
    };
    // Topic, state and reason are joined into one string, so a single comparison checks that the
    // published copy held them all at once.
    o.Publish = [this](std::string_view topic, const SyncMapping& m) {
      published_.push_back(std::string(topic) + " " + m.State + " " + m.StopReason);
    };
    o.Logger = log::GetDefaultLogger();
    auto s = SyncMappingServiceImpl::New(ctx_, std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = *s;
  }

  // Holds only what a caller would send. Device and mapping ids are left for the service to fill
  // in, and so is the file-system id unless a test sets it.
  SyncMapping Request(const std::string& path, const std::string& rootID = "") {
    SyncMapping m;
    m.LocalPath = path;
    m.SyncMode = entity::SyncMode("fullsync");
    m.DriveID = "drv";
    m.SyncRootID = rootID;
    return m;
  }

  // Reads the table from another process, so a result shows what was really stored and not what
  // the service has cached. The query sits inside double quotes in a shell command, so it may use
  // single quotes only.
  std::string Sql(const std::string& query) {
    const std::string cmd = "sqlite3 '" + root_ + "/user/sync_mapping' \"" + query + "\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing newlines are gone, but those between rows remain, so a result of several rows is
    // compared as lines joined by "\n".
    return out;
  }

  std::string root_;
  // Must be declared before ctx_ and cloud_, whose initialisers use it; members are initialised in
  // declaration order.
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::vector<entity::DiskPartition> partitions_;
  // Maps a folder to the type number reported for it and everything below it. It is read on each
  // check, so a test may fill it after Build.
  std::map<std::string, std::int64_t> ownFsTypes_;
  std::shared_ptr<LocalDeviceWatcher> ldw_;
  std::shared_ptr<FakeDeviceClient> deviceClient_ = std::make_shared<FakeDeviceClient>();
  std::shared_ptr<DeviceServiceImpl> devices_;
  std::shared_ptr<repo::SyncMappingRepo> repo_;
  std::shared_ptr<FakeMappingClient> cloud_ = std::make_shared<FakeMappingClient>(clock_);
  std::string installation_;
  std::shared_ptr<mappingtest::FakeEngines> engines_ = std::make_shared<mappingtest::FakeEngines>();
  std::vector<std::string> published_;
  std::shared_ptr<SyncMappingServiceImpl> svc_;
};

TEST_F(SyncMappingServiceTest, CreationRefusesEachBadFolder) {
  Build();
  // This mapping is what the path-conflict cases below collide with.
  ASSERT_TRUE(svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs")));
  stdfs::create_directories(root_ + "/target");
  stdfs::create_directory_symlink(root_ + "/target", root_ + "/link");
  std::ofstream(root_ + "/file") << "x";
  // Opening a FIFO for reading normally blocks until a writer appears, so the folder check has to
  // recognise one without opening it that way.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  stdfs::create_directories(root_ + "/Docs2");
  stdfs::create_directories(root_ + "/Docs/Sub");
  // Case-sensitive here, so these are other folders; they still overlap.
  stdfs::create_directories(root_ + "/DOCS");
  stdfs::create_directories(root_ + "/docs/Sub");
  stdfs::create_directories(root_ + "/vfat/in");
  stdfs::create_directories(root_ + "/usb/data/in");
  // Mounted below the ext4 partition but left out of the list, as virtual
  // file systems are.
  stdfs::create_directories(root_ + "/shm/dir");
  stdfs::create_directories(root_ + "/proc");
  ownFsTypes_[root_ + "/shm"] = 0x01021994;  // tmpfs
  ownFsTypes_[root_ + "/proc"] = 0x9FA0;     // proc

  // The cases share one service and run in order. The only accepted one comes last, because once
  // Docs2 is mapped, the earlier cases that use it could fail for a conflict and not for the
  // reason they test.
  struct Case {
    std::string name, path, fsID;
    clienterror::Error want;  // empty: created
  } cases[] = {
      {"file-system root", "/", "", ErrInvalidLocalPath},
      {"empty", "", "", ErrInvalidLocalPath},
      {"relative", "Docs", "", ErrInvalidLocalPath},
      {"relative with dots", "./Docs", "", ErrInvalidLocalPath},
      {"symlink to a folder", root_ + "/link", "", ErrInvalidLocalPath},
      {"missing", root_ + "/missing", "", ErrLocalRootPathNotExist},
      {"regular file", root_ + "/file", "", ErrLocalRootPathIsNotDir},
      {"FIFO", root_ + "/fifo", "", ErrLocalRootPathIsNotDir},
      {"dot-dot", root_ + "/Docs2/../Docs2", "", ErrInvalidLocalPath},
      {"same folder in capitals", root_ + "/DOCS", "", ErrSyncPathConflict},
      {"below a mapping, other case", root_ + "/docs/Sub", "", ErrSyncPathConflict},
      {"above a mapping", root_, "", ErrSyncPathConflict},
      {"wrong file-system id", root_ + "/Docs2", "ffff", ErrInvalidFsID},
      {"file system off the allow-list", root_ + "/vfat/in", "", ErrUnsupportedFsType},
      {"removable drive", root_ + "/usb/data/in", "", ErrUnsupportedDriveType},
      {"tmpfs below a listed mount", root_ + "/shm/dir", "", ErrUnsupportedFsType},
      {"proc below a listed mount", root_ + "/proc", "", ErrUnsupportedFsType},
      {"sibling with a longer name", root_ + "/Docs2", "1a2b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request(c.path);
    // Left empty, the id is for the service to find; when given, it must match the folder's
    // partition, so "ffff" is refused and "1a2b" accepted.
    req.FsID = c.fsID;
    auto r = svc_->CreateSyncMapping(ctx_, req);
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      // The serial 0x1a2b of the partition mounted at "/" written as hex without a prefix.
      EXPECT_EQ(r->FsID, "1a2b");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
  }
  // The first mapping and the one accepted case. A refused request must leave no row behind.
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "2");
}

TEST_F(SyncMappingServiceTest, CreationFillsTheRecordAndClearsALeftoverEngineFolder) {
  Build();
  auto req = Request(root_ + "/Docs", "r-docs");
  // The id is derived from the record's own fields. Adding the device and file-system ids the
  // service is going to find gives the same id in advance, which is needed to plant the leftover
  // folder.
  SyncMapping probe = req;
  probe.DeviceID = "dev-1";
  probe.FsID = "1a2b";
  const std::string id = probe.GetID();
  // Engine folders lie at data path, domain, user and then mapping id.
  const std::string leftover = root_ + "/data/d1/u1/" + id;
  // Because the id is derived, a mapping made anew can meet the folder of an earlier one. Creation
  // has to remove it, or the new engine would find stale data there.
  stdfs::create_directories(leftover);
  std::ofstream(leftover + "/old.db") << "stale";

  auto r = svc_->CreateSyncMapping(ctx_, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, id);
  EXPECT_EQ(r->DeviceName, "box");
  EXPECT_EQ(r->DeviceID, "dev-1");
  // No installation key appears, since this fixture leaves installation_ empty.
  EXPECT_EQ(r->AdditionData, R"({"mount_point":"/"})");
  EXPECT_EQ(r->Name, "Cloud r-docs");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/Docs").c_str(), &st), 0);
  // The inode is kept as decimal text. It is what later tells the mapped folder from another one
  // at the same path.
  EXPECT_EQ(r->RootInode, std::to_string(st.st_ino));
  EXPECT_FALSE(stdfs::exists(leftover));
  EXPECT_EQ(Sql("select local_path||'|'||fs_id||'|'||name from sync_mapping"), root_ + "/Docs|1a2b|Cloud r-docs");

  // The same five fields again: the known record, no second row or cloud call.
  const auto cloudBefore = cloud_->byDevice["box"].size();
  // Creation can be repeated: a request that yields a known id gets the existing record back as a
  // success, not a path conflict with itself.
  auto again = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, id);
  EXPECT_EQ(cloud_->byDevice["box"].size(), cloudBefore);
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "1");
}

TEST_F(SyncMappingServiceTest, LifecycleWritesStatesAndColumns) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  // Reads one column of this mapping, so the stored state can be compared with the one
  // GetSyncMapping reports.
  auto col = [&](const std::string& name) {
    return Sql("select " + name + " from sync_mapping where id='" + id + "'");
  };

  auto started = svc_->StartSyncMapping(ctx_, id);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(col("initial_state"), "Starting");
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->State, "Starting");
  ASSERT_TRUE(svc_->StartSyncMapping(ctx_, id));  // already running counts as started

  ASSERT_TRUE(svc_->PauseSyncMapping(ctx_, id));
  // The stored state has to follow each user command as well as the reported one.
  EXPECT_EQ(col("initial_state"), "Paused");
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->State, "Paused");

  auto resumed = svc_->ResumeSyncMapping(ctx_, id);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(col("initial_state"), "Starting");
  // Resuming a paused engine takes it straight to 4, unlike the later resume without an engine,
  // which ends at 2.
  EXPECT_EQ(engines_->states[id], 4);

  ASSERT_TRUE(svc_->StopSyncMapping(ctx_, id));
  EXPECT_EQ(col("initial_state"), "Stopped");
  // A stop drops the engine altogether, while a pause keeps it; this is why the two resumes in
  // this test end in different states.
  EXPECT_FALSE(engines_->states.contains(id));
  // Taken so that the next two commands can be shown to make no engine call at all.
  const auto callsAfterStop = engines_->calls.size();
  ASSERT_TRUE(svc_->StopSyncMapping(ctx_, id));    // second stop skips the engine
  auto paused = svc_->PauseSyncMapping(ctx_, id);  // pausing a stopped mapping does nothing
  ASSERT_TRUE(paused);
  // The command succeeds but the state stays "Stopped". Writing "Paused" would lose the user's
  // stop.
  EXPECT_EQ(paused->State, "Stopped");
  EXPECT_EQ(engines_->calls.size(), callsAfterStop);
  EXPECT_EQ(col("initial_state"), "Stopped");

  // A stopped mapping's settings reach only the table.
  ASSERT_TRUE(svc_->UpdateSyncMapping(ctx_, id, {opt::WithUploadSpeedLimit(7)}));
  EXPECT_EQ(col("upload_speed_limit"), "7");
  // Without an engine there is nothing to apply the setting to.
  EXPECT_EQ(std::ranges::count(engines_->calls, "apply " + id), 0);

  // Resume with no engine builds one.
  ASSERT_TRUE(svc_->ResumeSyncMapping(ctx_, id));
  // The engine was dropped by the stop, so this resume goes through a fresh start and the fake is
  // left at 2.
  EXPECT_EQ(engines_->states[id], 2);

  auto up = svc_->UpdateSyncMapping(
      ctx_, id,
      {opt::WithIncludeFileExtList({"JPG", "Png"}), opt::WithUploadSpeedLimit(1024), opt::WithName("Renamed")});
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_TRUE(up->SyncConfig);
  // The engine's set is lower-cased for matching, while the column checked next keeps the caller's
  // spelling: {"JPG", "Png"} is stored as "JPG|Png".
  EXPECT_EQ(up->SyncConfig->IncludeFileExtMap, (entity::StringSet{{"jpg", true}, {"png", true}}));
  EXPECT_EQ(col("include_file_ext_list||','||upload_speed_limit||','||name"), "JPG|Png,1024,Renamed");
  // Two engine settings and a name in one update cause a single apply, not one per option.
  EXPECT_EQ(std::ranges::count(engines_->calls, "apply " + id), 1);

  // A name alone applies nothing to the engine.
  ASSERT_TRUE(svc_->UpdateSyncMapping(ctx_, id, {opt::WithName("Again")}));
  EXPECT_EQ(std::ranges::count(engines_->calls, "apply " + id), 1);
  EXPECT_EQ(col("name"), "Again");

  EXPECT_TRUE(svc_->StartSyncMapping(ctx_, "se-none").error().Is(ErrSyncMappingNotFound));
}

TEST_F(SyncMappingServiceTest, EngineStateChangesAreRecorded) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  ASSERT_TRUE(svc_->StartSyncMapping(ctx_, id));
  std::vector<std::string> seen;
  // Records the changes passed on to the outside listener, which should hear of each one the
  // service handles.
  svc_->SetSyncStateChangeCallback([&](const std::string& sid, int from, int to, const std::string&) {
    seen.push_back(sid + " " + std::to_string(from) + ">" + std::to_string(to));
  });

  // Calls the callback the service registered with the fake. A change to 5 marks a completed sync,
  // so it also writes the time of the last sync.
  engines_->onState(id, 4, 5, "");
  EXPECT_EQ(Sql("select last_sync_time from sync_mapping where id='" + id + "'"), MappingTimeText(clock_->Now()));
  // The callback only reports a change. The fake's own state is set by hand because the service
  // also asks the engine for its state.
  engines_->states[id] = 5;
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->State, "Completed");

  // Another device's name must leave this mapping alone; the next call, with the name of this
  // machine, stops it.
  ASSERT_FALSE(svc_->RemoveSyncMappingByDevice(ctx_, "other"));
  EXPECT_TRUE(published_.empty());
  ASSERT_FALSE(svc_->RemoveSyncMappingByDevice(ctx_, "box"));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0], "EngineAbnormalStop Abnormal ErrDeviceRemoved");
  auto got = svc_->GetSyncMapping(ctx_, id);
  EXPECT_EQ(got->State, "Abnormal");
  EXPECT_EQ(got->StopReason, "ErrDeviceRemoved");

  auto start = svc_->StartSyncMapping(ctx_, id);
  ASSERT_FALSE(start);
  // After the removal, both start and resume fail with the recorded stop reason as their error
  // text.
  EXPECT_EQ(start.error().Text(), "ErrDeviceRemoved");
  auto resume = svc_->ResumeSyncMapping(ctx_, id);
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().Text(), "ErrDeviceRemoved");

  auto rec = *svc_->GetSyncMapping(ctx_, id);
  // The engine reports that the root folder has a new inode, and the service stores it as the one
  // to compare with from now on.
  engines_->onRootInode(rec, "424242");
  EXPECT_EQ(Sql("select root_inode from sync_mapping where id='" + id + "'"), "424242");

  // Leaving the abnormal state clears the reason and publishes nothing, so the count stays at the
  // one event of the removal.
  engines_->onState(id, 8, 2, "");
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->StopReason, "");
  EXPECT_EQ(published_.size(), 1u);
  // Two changes were reported directly by this test; the remaining one comes from the device
  // removal, which stopped the engine.
  EXPECT_EQ(seen.size(), 3u);
}

// A full disk or a locked database stops a mapping only while it lasts: the
// host reads the reason and gets the error published, and the mapping starts
// again on its own after a back-off that doubles per failed start.
TEST_F(SyncMappingServiceTest, PassingCausesAreShownAndRetriedWithBackOff) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  // The outer code says nothing about the disk; the cause sits in the wrapped text. The service
  // has to look through the whole error to arrive at "ErrNoSpace".
  const auto full = clienterror::Wrap(components::ErrNilRepoFactory,
                                      clienterror::Plain("write x: No space left on device"), "OpenStore");
  {
    // Retries start engines on a thread of the service, so the fake's fields are touched under its
    // lock.
    std::lock_guard l(engines_->mu);
    // One error is used up per start: the first two starts fail and the third succeeds.
    engines_->startErrors[id] = {full, full};
  }
  // Other timers may be pending on the shared clock, so the test waits for one more than this and
  // not for an absolute number.
  const auto pendingBefore = clock_->PendingTimers();

  // At start: shown, published, not a failed start.
  auto started = svc_->StartSyncMapping(ctx_, id);
  // The engine did not start, yet the call succeeds, because the service has taken over the
  // waiting.
  ASSERT_TRUE(started) << started.error().Text();
  auto got = svc_->GetSyncMapping(ctx_, id);
  EXPECT_EQ(got->State, "Abnormal");
  EXPECT_EQ(got->StopReason, "ErrNoSpace");
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back(), "EngineAbnormalStop Abnormal ErrNoSpace");

  // 5 s, then 10 s: the second try fails too, the third starts.
  ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
  // Stops one millisecond short of 5 s, which shows that the retry does not come early; the next
  // step completes the wait.
  clock_->Advance(kTransientRetryFirst - std::chrono::milliseconds(1));
  EXPECT_EQ(engines_->StartsOf(id), 1);
  clock_->Advance(std::chrono::milliseconds(1));
  // The timer only wakes the retry thread, so the start itself must be awaited in real time.
  ASSERT_TRUE(testutil::WaitUntil([&] { return engines_->StartsOf(id) == 2; }));
  // The next timer has to be armed before the clock moves. Otherwise the advance would pass unseen
  // and the retry would come later than the test expects.
  ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
  // The second wait has doubled to 10 s and is again checked one millisecond before its end.
  clock_->Advance(2 * kTransientRetryFirst - std::chrono::milliseconds(1));
  EXPECT_EQ(engines_->StartsOf(id), 2);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return engines_->StartsOf(id) == 3; }));
  {
    std::lock_guard l(engines_->mu);
    EXPECT_EQ(engines_->states[id], 2);
  }

  // Mid-run, a locked database: shown and started again after the back-off
  // reached so far.
  engines_->onState(id, 4, 8, "ErrDbLocked");
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->StopReason, "ErrDbLocked");
  EXPECT_EQ(published_.back(), "EngineAbnormalStop Abnormal ErrDbLocked");
  {
    std::lock_guard l(engines_->mu);
    // Brings the fake into line with the stop just reported; the callback alone leaves its state
    // at 2.
    engines_->states[id] = 8;
  }
  ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
  // The waits so far were 5 s and 10 s, so the next one is 4 x 5 = 20 s.
  clock_->Advance(4 * kTransientRetryFirst);
  ASSERT_TRUE(testutil::WaitUntil([&] { return engines_->StartsOf(id) == 4; }));

  // A stop by the user ends the waiting.
  engines_->onState(id, 4, 8, "ErrNoSpace");
  // The user stops the mapping while a retry is already waiting, which has to cancel it.
  ASSERT_TRUE(svc_->StopSyncMapping(ctx_, id));
  // Five minutes is the longest possible wait, so a retry that was still alive would have come due
  // by now.
  clock_->Advance(kTransientRetryMax);
  // Back at the starting number, the retry's timer is gone as well and has not merely been
  // ignored.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_->PendingTimers() == pendingBefore; }));
  EXPECT_EQ(engines_->StartsOf(id), 4);
}

// A mapping whose folder went away (its disk unmounted) waits for it: it
// starts again once the same folder is back, never on another one made or
// mounted at that path meanwhile.
TEST_F(SyncMappingServiceTest, FolderThatWentAwayStartsAgainOnlyWhenTheSameFolderIsBack) {
  Build();
  const std::string docs = root_ + "/Docs";
  auto c = svc_->CreateSyncMapping(ctx_, Request(docs, "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  ASSERT_TRUE(svc_->StartSyncMapping(ctx_, id));
  ASSERT_EQ(engines_->StartsOf(id), 1);
  // Both reasons mean that the folder is out of reach, so the mapping must wait for the folder and
  // not simply try again.
  for (const char* reason : {"ErrLocalRootPathRemoved", "ErrDeviceRemoved"}) {
    SCOPED_TRACE(reason);
    // Both counts are taken anew in each round, because the first round leaves one more start
    // behind.
    const int starts = engines_->StartsOf(id);
    const auto pendingBefore = clock_->PendingTimers();
    // A rename keeps the inode, so the folder can later come back as the same one; deleting and
    // making it again would not ensure that.
    stdfs::rename(docs, docs + ".away");
    engines_->onState(id, 4, 8, reason);
    {
      std::lock_guard l(engines_->mu);
      engines_->states[id] = 8;
    }
    EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->StopReason, reason);

    // Gone: looked at, not started, looked at again later.
    ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
    // Five minutes exceeds the longest wait between two looks, 30 s, so at least one look falls
    // due whatever the back-off has reached.
    clock_->Advance(kTransientRetryMax);
    // A newly armed timer shows that the look has happened and found nothing. Only then does the
    // unchanged number of starts mean something.
    ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
    EXPECT_EQ(engines_->StartsOf(id), starts);
    // Another folder of that name: still not the mapping's.
    stdfs::create_directories(docs);
    clock_->Advance(kTransientRetryMax);
    ASSERT_TRUE(clock_->WaitForPending(pendingBefore + 1));
    EXPECT_EQ(engines_->StartsOf(id), starts);
    auto got = svc_->GetSyncMapping(ctx_, id);
    EXPECT_EQ(got->State, "Abnormal");
    // A look that fails must leave the first reason in place, since it is what the host shows
    // meanwhile.
    EXPECT_EQ(got->StopReason, reason);

    // The same folder back: started by itself.
    stdfs::remove(docs);
    stdfs::rename(docs + ".away", docs);
    clock_->Advance(kTransientRetryMax);
    ASSERT_TRUE(testutil::WaitUntil([&] { return engines_->StartsOf(id) == starts + 1; }));
    // Reports a completed sync, which ends the waiting and its back-off, so the second reason
    // starts afresh.
    engines_->onState(id, 8, 5, "");
  }
}

// Other failures stay what they were: no waiting, no retry.
TEST_F(SyncMappingServiceTest, OtherStopsAreNotRetried) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  ASSERT_TRUE(svc_->StartSyncMapping(ctx_, id));
  // Counted after the start, so that a timer armed by the failure would show up as a difference.
  const auto pending = clock_->PendingTimers();
  engines_->onState(id, 4, 8, "SyncByTurnPanic");
  // No retry timer was armed: this reason is not a passing cause, so the mapping stays down until
  // someone starts it.
  EXPECT_EQ(clock_->PendingTimers(), pending);
  EXPECT_EQ(svc_->GetSyncMapping(ctx_, id)->StopReason, "SyncByTurnPanic");
}

TEST_F(SyncMappingServiceTest, DeleteRemovesOnlyTheDeletedMappingsFolder) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  const std::string id = c->ID;
  ASSERT_TRUE(svc_->StartSyncMapping(ctx_, id));
  ASSERT_EQ(svc_->GetSyncHistoryCount(ctx_, id).first, 0);  // opens "hst" in the engine folder
  const std::string folder = root_ + "/data/d1/u1/" + id;
  ASSERT_TRUE(stdfs::exists(folder + "/hst"));

  auto d = svc_->DeleteSyncMapping(ctx_, id);
  ASSERT_TRUE(d) << d.error().Text();
  // The engine must be gone before its folder is moved away, as it would otherwise go on working
  // in it.
  EXPECT_FALSE(engines_->states.contains(id));
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "0");
  // The folder has been renamed and queued, not yet deleted; the removal falls due one second
  // later on the fake clock.
  EXPECT_EQ(svc_->PendingTombstones(), 1u);
  // A count of -1 marks an unknown mapping, as distinct from 0 for a known one with no history.
  EXPECT_EQ(svc_->GetSyncHistoryCount(ctx_, id).first, -1);

  // Created again before the removal runs: its new folder must survive.
  auto again = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(again) << again.error().Text();
  stdfs::create_directories(folder);
  std::ofstream(folder + "/live") << "new";
  // Makes the removal due; it then runs on the service's own thread, hence the wait.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return svc_->PendingTombstones() == 0; }));
  // The removal works on the renamed folder. Deleting by the mapping's id would take the new
  // mapping's data with it.
  EXPECT_TRUE(stdfs::exists(folder + "/live"));
  // Nothing but the live folder may remain, which shows that the renamed one was really removed.
  for (const auto& e : stdfs::directory_iterator(root_ + "/data/d1/u1")) {
    EXPECT_EQ(e.path().filename().string(), id);
  }
}

TEST_F(SyncMappingServiceTest, DeleteKeepsTheMappingWhenTheCloudRefuses) {
  Build();
  auto c = svc_->CreateSyncMapping(ctx_, Request(root_ + "/Docs", "r-docs"));
  ASSERT_TRUE(c);
  cloud_->deleteErr = clienterror::Plain("ServerBusy");
  auto d = svc_->DeleteSyncMapping(ctx_, c->ID);
  ASSERT_FALSE(d);
  // The cloud is asked before anything local is dropped. With its refusal the row stays, so the
  // user can try the deletion again.
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "1");
  // The engine folder has not been moved away either, so the mapping can still run with its data.
  EXPECT_EQ(svc_->PendingTombstones(), 0u);
}

// ---- merge with the cloud ----

class SyncMappingMergeTest : public SyncMappingServiceTest {
 protected:
  // Has the name the watcher reports for this machine and the id the fake cloud hands out, so the
  // service recognises it as its own device.
  entity::DeviceModel Box() {
    entity::DeviceModel d;
    d.DeviceName = "box";
    d.DeviceID = "dev-1";
    return d;
  }
  // Builds a record as if it had been synchronised `age` ago from the partition mounted at "/".
  // Local and cloud fields agree, so it can seed the table or the cloud.
  SyncMapping Stored(const std::string& path, const std::string& rootID, runtime::Duration age) {
    SyncMapping m;
    m.DeviceName = "box";
    m.DeviceID = "dev-1";
    m.FsID = m.FsIDOnCloud = "1a2b";
    m.LocalPath = m.LocalPathOnCloud = path;
    m.SyncMode = entity::SyncMode("fullsync");
    m.SyncRootID = rootID;
    m.DriveID = "drv";
    m.CreatedAt = m.UpdatedAt = MappingTimeText(clock_->Now() - age);
    // Called for what it does to the record, not for its result. It has to come last, after the
    // fields from which the id is derived.
    m.GetID();
    return m;
  }
};

TEST_F(SyncMappingMergeTest, ManyBoundDevicesDeleteNothing) {
  for (int i = 0; i < 150; ++i) {
    entity::DeviceModel d;
    // This machine sits at index 120, so a first page of 120 devices or fewer misses it.
    d.DeviceName = i == 120 ? "box" : "other-" + std::to_string(i);
    d.DeviceID = "dev-" + std::to_string(i);
    deviceClient_->bound.push_back(d);
  }
  // Old enough to be dropped, and the cloud has no mapping to match it. A device missing from a
  // cut-off list must not be taken for one whose mappings are all gone.
  ASSERT_FALSE(repo_->InsertSyncMapping(ctx_, Stored(root_ + "/Docs", "r1", std::chrono::minutes(5))));
  Build();
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "1");
}

TEST_F(SyncMappingMergeTest, GoneOnlyWhenOldAndItsDeviceWasListed) {
  deviceClient_->bound = {Box()};
  stdfs::create_directories(root_ + "/Young");
  stdfs::create_directories(root_ + "/Kept");
  auto old = Stored(root_ + "/Docs", "r1", std::chrono::minutes(5));
  auto young = Stored(root_ + "/Young", "r2", std::chrono::seconds(10));
  auto kept = Stored(root_ + "/Kept", "r3", std::chrono::minutes(5));
  auto badTime = Stored(root_ + "/Docs2", "r4", {});
  // A creation time that cannot be read gives no protection: this record is treated as old enough
  // and is dropped.
  badTime.CreatedAt = "yesterday";
  auto elsewhere = Stored(root_ + "/Other", "r5", std::chrono::minutes(5));
  // No such device is bound, so its mappings were not listed and their absence proves nothing.
  elsewhere.DeviceName = "laptop";
  for (auto* m : {&old, &young, &kept, &badTime, &elsewhere}) ASSERT_FALSE(repo_->InsertSyncMapping(ctx_, *m));
  // The one mapping the cloud still knows; `old` and `young` are both missing from its list.
  cloud_->byDevice["box"] = {kept};
  Build();
  // Docs was old and unlisted, and Docs2 had no readable age, so both are gone. Young is only 10 s
  // old, below the 60 s limit, Kept was listed, and Other belongs to the unlisted device.
  EXPECT_EQ(Sql("select local_path from sync_mapping order by local_path"),
            root_ + "/Kept\n" + root_ + "/Other\n" + root_ + "/Young");
}

TEST_F(SyncMappingMergeTest, CloudMappingsAreCheckedBeforeTheyAreKept) {
  deviceClient_->bound = {Box()};
  stdfs::create_directories(root_ + "/Good");
  stdfs::create_directories(root_ + "/target");
  stdfs::create_directory_symlink(root_ + "/target", root_ + "/link");
  // One good folder and five bad paths, each failing a different check. The fake blanks the local
  // path, so what gets checked is the path stored at the cloud.
  cloud_->byDevice["box"] = {
      Stored(root_ + "/Good", "good", {}),     Stored(root_ + "/Good/../target", "dotdot", {}),
      Stored("relative/path", "relative", {}), Stored("/", "root", {}),
      Stored(root_ + "/link", "symlink", {}),  Stored(root_ + "/absent", "absent", {}),
  };
  // Several pages of the cloud's list.
  for (int i = 0; i < 120; ++i)
    cloud_->byDevice["box"].push_back(Stored("rel" + std::to_string(i), "p" + std::to_string(i), {}));
  Build();
  // All 6 + 120 records are kept, over however many pages they came; a bad path marks a record, it
  // does not drop it.
  EXPECT_EQ(Sql("select count(*) from sync_mapping"), "126");
  // Each one but the good folder.
  EXPECT_EQ(Sql("select count(*) from sync_mapping where initial_state='Abnormal'"), "125");
  // The name comes from the batch lookup, and the state is empty because a merged mapping is not
  // started by the merge.
  EXPECT_EQ(Sql("select name||','||initial_state from sync_mapping where sync_root_id='good'"), "Cloud good,");

  auto list = svc_->ListSyncMapping(ctx_);
  ASSERT_TRUE(list);
  int started = 0;
  for (const auto& m : *list) {
    auto r = svc_->StartSyncMapping(ctx_, m.ID);
    if (m.SyncRootID == "good") {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      EXPECT_FALSE(r) << m.LocalPath;
      EXPECT_EQ(m.State, "Abnormal");
    }
    // Counts the starts that reached the engine, whatever the call returned.
    started += engines_->StartsOf(m.ID);
  }
  // Only the good folder got that far; the others were refused before an engine was started on
  // their paths.
  EXPECT_EQ(started, 1);
}

// Clones of one machine share its device name, and the cloud lists all
// their mappings under it: each installation keeps to the ones it made,
// and to those no installation claims (made before installations had ids).
TEST_F(SyncMappingMergeTest, AMappingOfAnotherInstallationIsNotTaken) {
  installation_ = "11111111-1111-4111-8111-111111111111";
  deviceClient_->bound = {Box()};
  // Creates the folder too, so each record would pass the path checks and only the installation id
  // decides whether it is kept.
  auto owned = [&](const std::string& dir, const std::string& rootID, const std::string& addition) {
    stdfs::create_directories(root_ + "/" + dir);
    auto m = Stored(root_ + "/" + dir, rootID, {});
    m.AdditionData = addition;
    return m;
  };
  cloud_->byDevice["box"] = {
      owned("Mine", "mine", R"({"installation":"11111111-1111-4111-8111-111111111111","mount_point":"/"})"),
      owned("Clone", "clone", R"({"installation":"22222222-2222-4222-8222-222222222222","mount_point":"/"})"),
      owned("Older", "older", R"({"mount_point":"/"})"),
      owned("Plain", "plain", ""),
  };
  Build();
  // Only the record with a different id is left out. Addition data without an id, or no addition
  // data at all, counts as unclaimed.
  EXPECT_EQ(Sql("select sync_root_id from sync_mapping order by sync_root_id"), "mine\nolder\nplain");

  // What this installation makes carries its id.
  stdfs::create_directories(root_ + "/New");
  auto made = svc_->CreateSyncMapping(ctx_, Request(root_ + "/New", "r-new"));
  ASSERT_TRUE(made) << made.error().Text();
  // Without the id in a new record, a clone would see this mapping as unclaimed and take it as its
  // own.
  EXPECT_EQ(ParseInstallationFromAdditionData(made->AdditionData), installation_);
  EXPECT_EQ(ParseMountPointFromAdditionData(made->AdditionData), "/");
}

TEST_F(SyncMappingMergeTest, BackupPathsResolveAgainstTheirPartition) {
  deviceClient_->bound = {Box()};
  stdfs::create_directories(root_ + "/usb/data/Pics");
  auto rel = Stored("Docs", "rel", {});  // relative: joined to the partition whose serial is 6699
  rel.SyncMode = entity::SyncMode("backup");
  // The cloud writes a backup's serial in decimal: 6699 is 0x1a2b, the partition mounted at "/".
  rel.FsIDOnCloud = "6699";
  auto unknown = Stored("Docs", "unknown", {});
  unknown.SyncMode = entity::SyncMode("backup");
  // No partition in the table has serial 5, so this record cannot be placed.
  unknown.FsIDOnCloud = "5";
  cloud_->byDevice["box"] = {rel, unknown};
  Build();
  auto row = [&](const std::string& rootID) {
    return Sql(
        "select local_path||','||fs_id||','||initial_state||','||stop_reason from sync_mapping where "
        "sync_root_id='" +
        rootID + "'");
  };
  // The mount point "/" joined with "Docs" gives "/Docs", and the serial becomes hex. The path
  // resolves, but no folder is expected there, so the record is kept as abnormal.
  EXPECT_EQ(row("rel"), "/Docs,1a2b,Abnormal,ErrLocalRootPathNotExist");
  // With no partition found, path and id stay as the cloud sent them and the reason names the id.
  EXPECT_EQ(row("unknown"), "Docs,5,Abnormal,ErrInvalidFsID");
}

TEST(CompareMappingMapTest, TableOfAges) {
  const runtime::SysTime now = runtime::Time::FromUnix(1'700'000'000).ToSys();
  auto rec = [&](std::string id, runtime::Duration age, std::string dev = "box") {
    SyncMapping m;
    m.ID = id;
    m.DeviceName = dev;
    m.CreatedAt = MappingTimeText(now - age);
    return m;
  };
  // Record a is exactly 60 s old, b and c are also known to the cloud, and d belongs to a device
  // outside the completed set.
  std::map<std::string, SyncMapping> local{{"a", rec("a", std::chrono::seconds(60))},
                                           {"b", rec("b", std::chrono::seconds(59))},
                                           {"c", rec("c", std::chrono::hours(1))},
                                           {"d", rec("d", std::chrono::hours(1), "gone-box")}};
  // Only e is new here; b and c are on both sides and so belong in neither result.
  std::map<std::string, SyncMapping> cloud{{"c", rec("c", {})}, {"e", rec("e", {})}, {"b", rec("b", {})}};
  auto [cloudOnly, gone] = CompareMappingMap(local, cloud, now, {"box"});
  ASSERT_EQ(gone.size(), 1u);
  // The limit is inclusive: at exactly 60 s a record already counts. Record d is much older but is
  // spared, because its device was not fully listed.
  EXPECT_EQ(gone[0].ID, "a");
  ASSERT_EQ(cloudOnly.size(), 1u);
  EXPECT_EQ(cloudOnly[0].ID, "e");
}

TEST(MappingTextsTest, PathsIdsAndAdditionData) {
  EXPECT_TRUE(IsPathConflict("/Users/a/Docs", "/users/a/docs"));
  EXPECT_TRUE(IsPathConflict("/Users/a/Docs", "/Users/a/Docs/Sub"));
  EXPECT_TRUE(IsPathConflict("/Users/a/Docs", "/Users/a"));
  // A shared prefix is not enough: the longer path must go on with a slash, and here it goes on
  // with "2".
  EXPECT_FALSE(IsPathConflict("/Users/a/Docs", "/Users/a/Docs2"));
  // Folding has to work beyond ASCII, here on accented Latin, Greek and Cyrillic letters.
  EXPECT_TRUE(EqualFold("/Bücher/ΑΒΓ/Дом", "/bÜcher/αβγ/дОМ"));
  EXPECT_FALSE(EqualFold("/a/b", "/a/bc"));
  EXPECT_EQ(ParseMountPointFromAdditionData(R"({"mount_point":"/media/x"})"), "/media/x");
  // A value of the wrong type, JSON that is not an object and broken JSON all give an empty
  // string, so callers need no error path.
  EXPECT_EQ(ParseMountPointFromAdditionData(R"({"mount_point":1})"), "");
  EXPECT_EQ(ParseMountPointFromAdditionData("[1]"), "");
  EXPECT_EQ(ParseMountPointFromAdditionData("{"), "");
  EXPECT_EQ(ParseInstallationFromAdditionData(R"({"installation":"i-1","mount_point":"/"})"), "i-1");
  EXPECT_EQ(ParseInstallationFromAdditionData(R"({"installation":7})"), "");
  EXPECT_EQ(ParseInstallationFromAdditionData(R"({"mount_point":"/"})"), "");
  EXPECT_EQ(ParseInstallationFromAdditionData("{"), "");
  entity::DeviceModel d;
  d.PartitionMap["/mnt/a"].Mountpoint = "/mnt/a";
  d.PartitionMap["/mnt/a"].VolumeSN = 255;
  // Has no serial set, so it is there for the id "0" below, which must not match it.
  d.PartitionMap["/mnt/b"].Mountpoint = "/mnt/b";
  auto p = GetFullPathAndHexFsID("/x", "255", d);
  ASSERT_TRUE(p);
  // Even a path with a leading slash is taken as relative to the partition: "/mnt/a" and "/x" give
  // "/mnt/a/x", and decimal 255 gives "ff".
  EXPECT_EQ(p->first, "/mnt/a/x");
  EXPECT_EQ(p->second, "ff");
  EXPECT_FALSE(GetFullPathAndHexFsID("/x", "0", d));
  SyncMapping m;
  m.ID = "se-1";
  m.DeviceID = "d";
  m.FsID = "f";
  m.SyncMode = entity::SyncMode("backup");
  m.LocalPath = "/p";
  m.SyncRootID = "r";
  // Fields are joined by "#", and each record is followed by two spaces, the last one included.
  EXPECT_EQ(GetMappingListStr({m, m}), "[se-1#d#f#backup#/p#r  se-1#d#f#backup#/p#r  ]");
}

TEST(UpdateOptTest, ConfigAndColumns) {
  opt::SyncMappingUpdateOpt o;
  o.Name = "n";
  entity::SyncConfig cfg;
  // The name is not an engine setting, so the config is reported as unchanged; callers use this to
  // skip the apply.
  EXPECT_FALSE(o.UpdateSyncMappingConfig(&cfg));
  EXPECT_FALSE(o.UpdateSyncMappingConfig(nullptr));
  // A list that is set but empty differs from one left unset: it clears the setting, so its column
  // must still be written, as "".
  o.ExcludeFileExtList = std::vector<std::string>{};
  o.IncludeFileCategoryList = std::vector<std::string>{"Image", "video"};
  o.UploadRoutineCount = 3;
  EXPECT_TRUE(o.UpdateSyncMappingConfig(&cfg));
  // Categories keep their spelling, "Image" included, unlike file extensions, which are
  // lower-cased.
  EXPECT_EQ(cfg.IncludeFileCategoryMap, (entity::StringSet{{"Image", true}, {"video", true}}));
  EXPECT_EQ(cfg.UploadRoutineCount, 3u);
  repo::UpdateOpt cols;
  for (auto& f : o.ConvertToRepoUpdateOptFuncList()) f(cols);
  // One column for each field set above: the name, the two lists and the routine count. Fields
  // left unset must not appear, or they would overwrite stored values.
  EXPECT_EQ(cols.size(), 4u);
  EXPECT_EQ(std::get<std::string>(cols["exclude_file_ext_list"]), "");
  EXPECT_EQ(std::get<std::string>(cols["include_file_category_list"]), "Image|video");
  EXPECT_EQ(std::get<std::string>(cols["name"]), "n");
}

}  // namespace
}  // namespace sylvane::service
