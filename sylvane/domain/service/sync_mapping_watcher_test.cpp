/*
 * Drives SyncMappingWatcher against in-memory fakes of the user's mappings and of the cloud, with
 * a fake clock and a real temporary directory. Most tests call one pass or the clean-up directly
 * on the test's thread; one starts the watcher's own thread and moves the clock period by period.
 * A test sets up stored mappings, cloud listing and sync roots first, runs the watcher, then reads
 * the recorded stops and renames, the captured log messages or the folders left on disk. Cases
 * that need a clean record replace the mappings fake and the watcher together, because the watcher
 * keeps the fake it was built with.
 */
#include "sylvane/domain/service/sync_mapping_watcher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::service {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

// Device name given to the stored mappings. Naming it in the completed set of SetCloud tells the
// watcher that this device was listed in full.
constexpr char kDevice[] = "dev1";

// The stored mappings and the cloud's listing; engines run for the ids in
// `running`. Thread-safe.
class FakeMappings final : public WatchedMappings {
 public:
  struct Stop {
    std::string id, reason;
  };

  // Marks the engine as running whatever the mapping's State says. An "Abnormal" mapping could
  // therefore still be stopped here, so a test that sees no stop shows that the watcher itself
  // passed it over.
  void Store(entity::SyncMapping m) {
    std::lock_guard l(mu_);
    const std::string id = m.GetID();
    stored_.push_back(m);
    running_.insert(id);
  }
  void SetCloud(std::vector<entity::SyncMapping> list, std::set<std::string> completed) {
    std::lock_guard l(mu_);
    cloud_ = CloudMappingListing{std::move(list), std::move(completed)};
  }
  // Switching an id off makes AbnormalStopSyncEngine answer ErrSyncEngineStopped for it, as for a
  // mapping whose engine is not running.
  void SetRunning(const std::string& id, bool on) {
    std::lock_guard l(mu_);
    if (on) {
      running_.insert(id);
    } else {
      running_.erase(id);
    }
  }
  // Answers GetSyncMapping for ids not stored (the n-th call, from 0).
  void SetLookup(std::function<bool(const std::string& id, int call)> f) {
    std::lock_guard l(mu_);
    lookup_ = std::move(f);
  }
  // Returns a copy taken under the lock, so a test can poll it while the watcher thread records
  // stops.
  std::vector<Stop> Stops() const {
    std::lock_guard l(mu_);
    return stops_;
  }
  std::vector<std::pair<std::string, std::string>> Renames() const {
    std::lock_guard l(mu_);
    return renames_;
  }

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context&) override {
    std::lock_guard l(mu_);
    // A stop or a rename never changes the stored entries, so each later pass sees the mapping as
    // it was stored.
    return stored_;
  }
  clienterror::Result<CloudMappingListing> ListCloudSyncMapping(const runtime::Context&) override {
    std::lock_guard l(mu_);
    if (cloudErr_) return std::unexpected(cloudErr_);
    return cloud_;
  }
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    for (auto m : stored_) {
      if (m.GetID() == id) return m;
    }
    // The counter moves only when a lookup is set and the id is not stored, so call 0 is the first
    // such question. SetLookup does not reset it; a test that needs to count from 0 again takes a
    // new fake.
    if (lookup_ && lookup_(id, lookups_++)) {
      entity::SyncMapping m;
      m.ID = id;
      return m;
    }
    return std::unexpected(clienterror::Error(ErrSyncMappingNotFound));
  }
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context&, const std::string& id,
                                            const clienterror::Error& reason) override {
    std::lock_guard l(mu_);
    // Only a running engine yields a Stop entry, and stopping it clears the mark. Repeated
    // attempts on one id thus leave a single entry.
    if (!running_.contains(id)) return ErrSyncEngineStopped;
    stops_.push_back(Stop{id, reason.Text()});
    running_.erase(id);
    return {};
  }
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context&, const std::string& id,
                                                             const std::vector<opt::UpdateOptFunc>& opts) override {
    opt::SyncMappingUpdateOpt o;
    for (const auto& f : opts) f(o);
    std::lock_guard l(mu_);
    renames_.emplace_back(id, o.Name.value_or("<none>"));
    return entity::SyncMapping{};
  }

  // Set by tests without the lock, so change it only while no watcher thread is running.
  clienterror::Error cloudErr_;

 private:
  mutable std::mutex mu_;
  std::vector<entity::SyncMapping> stored_;
  CloudMappingListing cloud_;
  std::set<std::string> running_;
  std::vector<Stop> stops_;
  std::vector<std::pair<std::string, std::string>> renames_;
  std::function<bool(const std::string&, int)> lookup_;
  int lookups_ = 0;
};

class FakeCloud final : public WatcherCloud {
 public:
  std::pair<std::string, std::string> GetUserInfo() const override { return {"dom", "me"}; }
  clienterror::Result<DrivePage> ListMyDrives(const runtime::Context&, std::int32_t limit,
                                              const std::string& marker) override {
    std::lock_guard l(mu_);
    // Recorded before the simulated failure, so failed calls count too and the list shows each
    // marker the watcher asked for, in order.
    driveCalls_.push_back(marker);
    EXPECT_EQ(limit, kMyDrivesPageSize);
    if (failDrivesOnce_) {
      failDrivesOnce_ = false;
      return std::unexpected(clienterror::Plain("network down"));
    }
    auto it = pages_.find(marker);
    // A marker without a page gives an empty last page, so a test that sets up no drives still
    // gets a listing that succeeds and ends.
    return it == pages_.end() ? DrivePage{} : it->second;
  }
  clienterror::Result<std::map<std::string, SyncRootResult>> BatchGetFile(
      const runtime::Context&, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
      const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) override {
    std::lock_guard l(mu_);
    // The lists run in parallel, entry i of each describing the same mapping, so a length mismatch
    // would pair an id with the wrong drive or file.
    EXPECT_EQ(ids.size(), driveIDs.size());
    EXPECT_EQ(ids.size(), fileIDs.size());
    EXPECT_TRUE(std::ranges::all_of(shareIDs, [](const auto& s) { return s.empty(); }));
    ++batchCalls_;
    if (batchErr_) return std::unexpected(batchErr_);
    std::map<std::string, SyncRootResult> out;
    for (const auto& id : ids) {
      // An id without a prepared root is left out of the answer instead of getting an error
      // result.
      if (auto it = roots_.find(id); it != roots_.end()) out.emplace(id, it->second);
    }
    return out;
  }

  // Public so that a test can hold it while it changes or reads the fields below with the watcher
  // thread running. Tests that call the passes directly may do without.
  std::mutex mu_;
  std::map<std::string, DrivePage> pages_;  // by marker
  bool failDrivesOnce_ = false;
  std::vector<std::string> driveCalls_;
  std::map<std::string, SyncRootResult> roots_;  // by mapping id
  clienterror::Error batchErr_;
  int batchCalls_ = 0;
};

// The longest useful starting point for the cases that take one action away; at() throws if the
// mode has no entry.
const std::vector<std::string>& FullActions() { return ExpActionsMap().at("fullsync"); }

class SyncMappingWatcherTest : public testutil::TempDirTest {
 protected:
  SyncMappingWatcherTest() : TempDirTest("mapwatch", true) {}

  // Watcher and fixture share one fake clock, so the ages given to Mapping are exact when the
  // watcher measures them.
  void SetUp() override {
    TempDirTest::SetUp();
    ctx_ = runtime::Context::Background(clock_);
    watcher_ = std::make_unique<SyncMappingWatcher>(ctx_, seconds(60), cloud_, mappings_, dir_.string(),
                                                    log::GetDefaultLogger());
    // DbPath is the user's folder below the temporary directory. The tests put engine folders
    // straight into it, so it has to exist first.
    stdfs::create_directories(watcher_->DbPath());
  }
  // Destroying the watcher joins its thread, so nothing is still walking the directory when the
  // base class tears it down.
  void TearDown() override {
    watcher_.reset();
    TempDirTest::TearDown();
  }

  // A stored mapping of this device, created `age` ago, on drive "d-<id>".
  entity::SyncMapping Mapping(const std::string& id, runtime::Duration age, const std::string& mode = "fullsync",
                              const std::string& name = "Root") {
    entity::SyncMapping m;
    m.ID = id;
    m.DeviceName = kDevice;
    m.DriveID = "d-" + id;
    m.SyncRootID = "root-" + id;
    m.SyncMode = entity::SyncMode(mode);
    m.Name = name;
    m.State = std::string(entity::kStateSync);
    // Creation time is stored as text, counted back from the fake clock: with an age of 30 s,
    // advancing the clock by 60 s makes the mapping 90 s old.
    m.CreatedAt = runtime::FormatRFC3339Milli(runtime::Time::FromSys(clock_->Now() - age));
    return m;
  }
  // With the defaults this is a healthy root: not trashed, outside the recycle bin, named like the
  // mapping and holding every action fullsync expects. Each test then spoils one aspect or more.
  SyncRootResult Root(const std::string& name = "Root", std::vector<std::string> actions = FullActions()) {
    SyncRootResult r;
    r.File = SyncRootFile{name, false, "parent", std::move(actions)};
    return r;
  }
  // Sets a single, last page. The watcher learns of it only through its next ListMyDrives call.
  void OwnDrives(std::vector<OwnedDrive> drives) {
    std::lock_guard l(cloud_->mu_);
    cloud_->pages_[""] = DrivePage{std::move(drives), ""};
  }
  // Flattens the stops to "id:reason" in the order they happened, for example
  // "se-a:ErrCloudSyncMappingNotExist".
  std::vector<std::string> StopLines() {
    std::vector<std::string> out;
    for (const auto& s : mappings_->Stops()) out.push_back(s.id + ":" + s.reason);
    return out;
  }
  // Counts messages equal to the whole text, not those that merely contain it.
  std::size_t Count(const std::string& message) {
    auto m = logs_.sink().Messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  std::string UserDir() const { return watcher_->DbPath(); }

  // Declared ahead of the watcher, so the capture is already in place when the watcher takes its
  // logger and is destroyed after it.
  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeMappings> mappings_ = std::make_shared<FakeMappings>();
  std::unique_ptr<SyncMappingWatcher> watcher_;
};

// A mapping absent from the cloud is stopped only if its device was listed in full, it is not
// already abnormal and it is at least one interval old, which leaves a fresh mapping time to
// appear in the listing.
TEST_F(SyncMappingWatcherTest, MappingsMissingFromTheCloudStopOnlyWhenSurelyGone) {
  struct Case {
    const char* name;
    runtime::Duration age;
    bool deviceListed;
    std::string state;
    std::string createdAt;  // overrides the age when set
    bool stopped;
  };
  // With the 60 s interval, an age of 10 s is spared and exactly 60 s is not, so the limit is
  // inclusive. A creation time that cannot be read earns no grace: "yesterday" is stopped although
  // its age is given as 0.
  const std::vector<Case> cases = {
      {"young", seconds(10), true, "Sync", "", false},
      {"justOld", seconds(60), true, "Sync", "", true},
      {"old", seconds(3600), true, "Completed", "", true},
      {"deviceListingIncomplete", seconds(3600), false, "Sync", "", false},
      {"alreadyAbnormal", seconds(3600), true, "Abnormal", "", false},
      {"unreadableCreation", seconds(0), true, "Sync", "yesterday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mappings_ = std::make_shared<FakeMappings>();
    watcher_ = std::make_unique<SyncMappingWatcher>(ctx_, seconds(60), cloud_, mappings_, dir_.string(),
                                                    log::GetDefaultLogger());
    auto m = Mapping("se-a", c.age);
    m.State = c.state;
    if (!c.createdAt.empty()) m.CreatedAt = c.createdAt;
    mappings_->Store(m);
    mappings_->SetCloud({}, c.deviceListed ? std::set<std::string>{kDevice} : std::set<std::string>{});
    // An empty error converts to false, so EXPECT_FALSE means here that the pass succeeded.
    EXPECT_FALSE(watcher_->ScanAndCompare());
    EXPECT_EQ(StopLines(),
              c.stopped ? std::vector<std::string>{"se-a:ErrCloudSyncMappingNotExist"} : std::vector<std::string>{});
  }
}

TEST_F(SyncMappingWatcherTest, ListedMappingIsKeptAndItsRootChecked) {
  mappings_->Store(Mapping("se-a", seconds(3600)));
  mappings_->SetCloud({Mapping("se-a", seconds(3600))}, {kDevice});
  cloud_->roots_["se-a"] = Root();
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());
  // A mapping the cloud still lists goes on to the root check, with one batch call for the pass.
  EXPECT_EQ(cloud_->batchCalls_, 1);
}

// Runs one pass per answer the cloud can give for a root and compares both the stops and the
// renames, so an unwanted side effect shows as well.
TEST_F(SyncMappingWatcherTest, RootChecksStopRenameOrLeaveAlone) {
  const auto notFound = clienterror::Error(vesk::veskerror::ErrFileNotFound);
  const auto forbidden = clienterror::Error(vesk::veskerror::ErrForbiddenNoPermissionFile);
  const auto disabled = clienterror::Error(vesk::veskerror::ErrInvalidDriveStatus);
  auto without = [](std::string action) {
    auto a = FullActions();
    std::erase(a, action);
    return a;
  };
  struct Case {
    const char* name;
    std::string mode;
    SyncRootResult root;
    bool ownDrive;
    std::vector<std::string> stops;
    std::vector<std::pair<std::string, std::string>> renames;
  };
  SyncRootResult trashed = Root();
  trashed.File->Trashed = true;
  SyncRootResult inBin = Root();
  inBin.File->ParentFileID = "recyclebin";
  // The three forms of deletion share one reason, while a refusal or a disabled drive passes the
  // cloud's own error on. "timeout" says nothing about the root and changes nothing. A root both
  // renamed and short of an action gets the rename as well as the stop. Download is needed by
  // fullsync but not by backup, and on the user's own drive even an empty action list is accepted.
  const std::vector<Case> cases = {
      {"healthy", "fullsync", Root(), false, {}, {}},
      {"trashed", "fullsync", trashed, false, {"se-a:ErrCloudRootPathNotExist"}, {}},
      {"inRecycleBin", "fullsync", inBin, false, {"se-a:ErrCloudRootPathNotExist"}, {}},
      {"notFound", "fullsync", SyncRootResult{std::nullopt, notFound}, false, {"se-a:ErrCloudRootPathNotExist"}, {}},
      {"refused", "fullsync", SyncRootResult{std::nullopt, forbidden}, false, {"se-a:" + forbidden.Text()}, {}},
      {"driveDisabled", "fullsync", SyncRootResult{std::nullopt, disabled}, false, {"se-a:" + disabled.Text()}, {}},
      {"otherError", "fullsync", SyncRootResult{std::nullopt, clienterror::Plain("timeout")}, false, {}, {}},
      {"renamed", "fullsync", Root("New"), false, {}, {{"se-a", "New"}}},
      {"renamedAndShort",
       "fullsync",
       Root("New", without("FILE.EDIT")),
       false,
       {"se-a:ErrCloudRootPathNoPermission"},
       {{"se-a", "New"}}},
      {"fullsyncWithoutDownload",
       "fullsync",
       Root("Root", without("FILE.DOWNLOAD")),
       false,
       {"se-a:ErrCloudRootPathNoPermission"},
       {}},
      {"backupWithoutDownload", "backup", Root("Root", without("FILE.DOWNLOAD")), false, {}, {}},
      {"ownDriveNeverShort", "fullsync", Root("Root", {}), true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mappings_ = std::make_shared<FakeMappings>();
    watcher_ = std::make_unique<SyncMappingWatcher>(ctx_, seconds(60), cloud_, mappings_, dir_.string(),
                                                    log::GetDefaultLogger());
    // Mapping puts "se-a" on drive "d-se-a". Owning only "d-other" gives the watcher a known drive
    // set without that drive, so missing actions count; owning "d-se-a" exempts the root.
    OwnDrives({{c.ownDrive ? "d-se-a" : "d-other", "me"}});
    // Has to come before the pass: until the drives have been listed the action check is skipped,
    // and the cases short of an action would see no stop.
    ASSERT_FALSE(watcher_->ListMyDrives());
    mappings_->Store(Mapping("se-a", seconds(3600), c.mode));
    mappings_->SetCloud({Mapping("se-a", seconds(3600), c.mode)}, {kDevice});
    cloud_->roots_["se-a"] = c.root;
    EXPECT_FALSE(watcher_->ScanAndCompare());
    EXPECT_EQ(StopLines(), c.stops);
    EXPECT_EQ(mappings_->Renames(), c.renames);
  }
}

TEST_F(SyncMappingWatcherTest, ActionCheckWaitsForTheDriveListing) {
  mappings_->Store(Mapping("se-a", seconds(3600)));
  mappings_->SetCloud({Mapping("se-a", seconds(3600))}, {kDevice});
  // The root holds no action at all, which would stop the engine if the owned drives were known.
  // No ListMyDrives has run, so the watcher cannot tell whether the drive is the user's own and
  // logs a skip instead.
  cloud_->roots_["se-a"] = Root("Root", {});
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());
  EXPECT_EQ(Count("CheckActionIsDecreasedSkip"), 1u);
}

// The deleted root is noticed, but there is no engine to stop. The refusal is logged and the pass
// still ends without an error.
TEST_F(SyncMappingWatcherTest, StoppedMappingWithDeletedRootStaysAsItIs) {
  mappings_->Store(Mapping("se-a", seconds(3600)));
  mappings_->SetRunning("se-a", false);
  mappings_->SetCloud({Mapping("se-a", seconds(3600))}, {kDevice});
  cloud_->roots_["se-a"] = SyncRootResult{std::nullopt, clienterror::Error(vesk::veskerror::ErrFileNotFound)};
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_EQ(Count("CloudSyncRootDel"), 1u);
  EXPECT_EQ(Count("GetSyncEngineErr"), 1u);
  EXPECT_TRUE(StopLines().empty());
}

TEST_F(SyncMappingWatcherTest, FailedListingsAndBatchEndThePass) {
  mappings_->Store(Mapping("se-a", seconds(3600)));
  // An empty listing with the device complete would get "se-a" stopped. The listing error must
  // win, or an outage would look like a deletion of every mapping.
  mappings_->SetCloud({}, {kDevice});
  mappings_->cloudErr_ = clienterror::Plain("cloud down");
  EXPECT_TRUE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());

  mappings_->cloudErr_ = {};
  mappings_->SetCloud({Mapping("se-a", seconds(3600))}, {kDevice});
  cloud_->batchErr_ = clienterror::Plain("batch failed");
  // The root is prepared as not found, so acting on single results despite the failed batch would
  // show up as a stop.
  cloud_->roots_["se-a"] = SyncRootResult{std::nullopt, clienterror::Error(vesk::veskerror::ErrFileNotFound)};
  EXPECT_TRUE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());
  EXPECT_EQ(Count("GetSyncRootFilesErr"), 1u);
}

TEST_F(SyncMappingWatcherTest, DriveListingPagesAndKeepsOnlyOwnedDrives) {
  {
    std::lock_guard l(cloud_->mu_);
    // The first page carries marker "m1", so the watcher has to ask again, and "d-se-c" is known
    // only from the second page. "d-se-b" belongs to someone else and is the one logged as
    // invalid.
    cloud_->pages_[""] = DrivePage{{{"d-se-a", "me"}, {"d-se-b", "someone"}}, "m1"};
    cloud_->pages_["m1"] = DrivePage{{{"d-se-c", "me"}}, ""};
  }
  EXPECT_FALSE(watcher_->ListMyDrives());
  EXPECT_EQ(cloud_->driveCalls_, (std::vector<std::string>{"", "m1"}));
  EXPECT_EQ(Count("InvalidDrive"), 1u);
  // Roots without any action: only the drive the user does not own stops.
  for (const char* id : {"se-a", "se-b", "se-c"}) {
    mappings_->Store(Mapping(id, seconds(3600)));
    cloud_->roots_[id] = Root("Root", {});
  }
  mappings_->SetCloud({Mapping("se-a", seconds(3600)), Mapping("se-b", seconds(3600)), Mapping("se-c", seconds(3600))},
                      {kDevice});
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_EQ(StopLines(), (std::vector<std::string>{"se-b:ErrCloudRootPathNoPermission"}));
}

TEST_F(SyncMappingWatcherTest, SweepRemovesOnlyObsoleteEngineFoldersAndTombstones) {
  // The mapping is stored, so its folder has an owner and must outlast the sweep.
  mappings_->Store(Mapping("se-kept", seconds(3600)));
  const std::string u = UserDir();
  // "se" lacks the dash of the engine prefix and "other" has no prefix, so both stay. The
  // tombstone stands for a removal begun earlier and not finished.
  for (const char* d : {"se-kept", "se-gone", "other", ".deleted-se-old-1-0", "se"})
    stdfs::create_directories(u + "/" + d);
  // A file inside makes sure the folder is removed with its content and not only when empty.
  std::ofstream(u + "/se-gone/data.db") << "x";
  std::ofstream(u + "/se-file") << "x";
  // The name has the engine prefix, but the link points at a folder that must survive. Both the
  // link and its target are checked below.
  stdfs::create_directory_symlink(u + "/other", u + "/se-link");

  watcher_->RemoveObsoleteDatabase();
  EXPECT_TRUE(stdfs::exists(u + "/se-kept"));
  EXPECT_FALSE(stdfs::exists(u + "/se-gone"));
  EXPECT_FALSE(stdfs::exists(u + "/.deleted-se-old-1-0"));
  EXPECT_TRUE(stdfs::exists(u + "/other"));
  EXPECT_TRUE(stdfs::exists(u + "/se-file"));
  EXPECT_TRUE(stdfs::is_symlink(u + "/se-link"));
  EXPECT_TRUE(stdfs::exists(u + "/se"));
  // Nothing else is left behind under another name.
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(u)) names.insert(e.path().filename().string());
  // Comparing the full set of names also catches a folder that was renamed to a tombstone and then
  // not removed.
  EXPECT_EQ(names, (std::set<std::string>{"se-kept", "other", "se-file", "se-link", "se"}));
}

// The sweep works from a listing that may be out of date, so it asks for the mapping again before
// renaming its folder and once more after. Nothing is stored here; the lookup alone decides when
// "se-new" begins to exist.
TEST_F(SyncMappingWatcherTest, SweepSparesAMappingCreatedMeanwhile) {
  const std::string u = UserDir();
  struct Case {
    const char* name;
    std::function<bool(const std::string&, int)> lookup;
  };
  const std::vector<Case> cases = {
      // Stored between the listing and the walk.
      {"beforeTheRename", [](const std::string&, int) { return true; }},
      // Stored between the re-check and the rename: the folder comes back.
      {"afterTheRename", [](const std::string&, int call) { return call >= 1; }},
  };
  // In the second case call 0 finds no mapping, so the folder becomes a tombstone; call 1 finds
  // one and the folder is renamed back with its data. In the first case call 0 already spares it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(u + "/se-new");
    std::ofstream(u + "/se-new/live.db") << "live";
    mappings_->SetLookup(c.lookup);
    watcher_->RemoveObsoleteDatabase();
    EXPECT_TRUE(stdfs::exists(u + "/se-new/live.db"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(u)) ++entries;
    // One entry means the folder is there under its own name and no tombstone lies beside it.
    EXPECT_EQ(entries, 1u);
    // The new fake starts its lookup counter at 0 again, which the `call >= 1` condition relies
    // on.
    mappings_ = std::make_shared<FakeMappings>();
    watcher_ = std::make_unique<SyncMappingWatcher>(ctx_, seconds(60), cloud_, mappings_, dir_.string(),
                                                    log::GetDefaultLogger());
  }
}

// An empty but successful listing is a valid answer and not a reason to hold back. The plain file
// stays, since only directories are removed.
TEST_F(SyncMappingWatcherTest, WithNoStoredMappingEveryEngineFolderGoes) {
  const std::string u = UserDir();
  for (const char* d : {"se-1", "se-2"}) stdfs::create_directories(u + "/" + d);
  std::ofstream(u + "/se-3") << "x";
  watcher_->RemoveObsoleteDatabase();
  EXPECT_FALSE(stdfs::exists(u + "/se-1"));
  EXPECT_FALSE(stdfs::exists(u + "/se-2"));
  EXPECT_TRUE(stdfs::exists(u + "/se-3"));
}

// The thread: clean-up once, then a pass every period; a mapping spared for
// its youth at one pass goes at the next.
TEST_F(SyncMappingWatcherTest, PassesRunEveryPeriodAfterTheCleanUp) {
  const std::string u = UserDir();
  stdfs::create_directories(u + "/se-old");
  mappings_->Store(Mapping("se-a", seconds(30)));
  mappings_->SetCloud({}, {kDevice});
  {
    // Prepared before Start, so the first pass meets the failure.
    std::lock_guard l(cloud_->mu_);
    cloud_->failDrivesOnce_ = true;
  }
  watcher_->Start();
  // The timer is set up only after the clean-up, so a pending timer means the folder can be
  // checked at once, without polling.
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_FALSE(stdfs::exists(u + "/se-old"));

  clock_->Advance(seconds(60));  // the first pass: the mapping is 90 s old and gone
  ASSERT_TRUE(testutil::WaitUntil([&] { return !mappings_->Stops().empty(); }));
  EXPECT_EQ(StopLines(), (std::vector<std::string>{"se-a:ErrCloudSyncMappingNotExist"}));
  // The failed drive listing is tried again at the next pass.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("ScanAndCompareError") + Count("ListMyDrivesErr") >= 1; }));
  clock_->Advance(seconds(60));
  // Each pass that still lacks the drive set makes a call, and failed calls are recorded too: the
  // first entry is the failure, the second the retry.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard l(cloud_->mu_);
    return cloud_->driveCalls_.size() >= 2;
  }));
  watcher_->Stop();
  // Stop does not wait. Destroying the watcher joins the thread, so its exit message is in the log
  // before it is counted.
  watcher_.reset();
  EXPECT_EQ(Count("SyncMappingWatcherExit"), 1u);
}

// Walks one mapping through ages 0, 59 and 60 s. Its creation time stays fixed while the clock
// moves, and the stop comes exactly when the age reaches the interval.
TEST_F(SyncMappingWatcherTest, YoungMappingIsSparedUntilItsGraceEnds) {
  mappings_->Store(Mapping("se-a", seconds(0)));
  mappings_->SetCloud({}, {kDevice});
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());
  clock_->Advance(seconds(59));
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_TRUE(StopLines().empty());
  clock_->Advance(seconds(1));
  EXPECT_FALSE(watcher_->ScanAndCompare());
  EXPECT_EQ(StopLines(), (std::vector<std::string>{"se-a:ErrCloudSyncMappingNotExist"}));
}

}  // namespace
}  // namespace sylvane::service
