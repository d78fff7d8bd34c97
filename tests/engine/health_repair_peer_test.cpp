// The health monitor over a real running engine: a cloud file that the
// change feed never reported makes two checks in a row find the mapping
// unhealthy, the repair clears both snapshots and the change cursor, and
// the full rescan that follows brings the file down without deleting
// anything on either side.

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/healthchecker/file_checker/check_drive.h"
#include "sylvane/domain/healthchecker/health_checker.h"
#include "sylvane/domain/service/health_monitor.h"
#include "sylvane/domain/service/mapping_access.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/repoimpl/health_repo.h"
#include "tests/engine/engine_fixture.h"

namespace sylvane::enginepeer {
namespace {

using transferpeer::Sha1Hex;

// The real engine monitor, counting the repairs that cleared data.
class CountingEngine final : public service::MonitoredEngine {
 public:
  explicit CountingEngine(std::shared_ptr<syncengine::SyncEngine> engine) : real_(std::move(engine)) {}
  healthchecker::SnapshotSet Snapshots() override { return real_.Snapshots(); }
  void Pause() override { real_.Pause(); }
  clienterror::Error ClearData(const runtime::Context& ctx) override {
    auto err = real_.ClearData(ctx);
    if (!err) ++clears;
    return err;
  }
  clienterror::Error Resume() override { return real_.Resume(); }

  std::atomic<int> clears{0};

 private:
  service::EngineMonitor real_;
};

// One mapping over the fixture's engine; its state is the engine's.
class OneMapping final : public service::MonitoredMappings {
 public:
  OneMapping(entity::SyncMapping m, syncengine::SyncEngine* engine, std::shared_ptr<CountingEngine> monitored)
      : m_(std::move(m)), engine_(engine), monitored_(std::move(monitored)) {}
  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context&) override {
    return std::vector<entity::SyncMapping>{current()};
  }
  // The monitor reads the mapping once per check of it and checks only an
  // idle one.
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context&, const std::string&) override {
    auto m = current();
    lastIdle = m.State == entity::kStateCompleted;
    ++visits;
    return m;
  }
  clienterror::Result<std::shared_ptr<service::MonitoredEngine>> GetSyncEngine(const std::string&) override {
    return std::shared_ptr<service::MonitoredEngine>(monitored_);
  }

  std::atomic<int> visits{0};
  std::atomic<bool> lastIdle{false};

 private:
  entity::SyncMapping current() const {
    entity::SyncMapping m = m_;
    m.State = engine_->Base().GetState() == syncengine::SyncEngineState::Completed
                  ? std::string(entity::kStateCompleted)
                  : std::string("Sync");
    return m;
  }
  entity::SyncMapping m_;
  syncengine::SyncEngine* engine_;
  std::shared_ptr<CountingEngine> monitored_;
};

class NoQuotaLimit final : public service::DriveQuotaSource {
 public:
  clienterror::Result<service::DriveQuota> GetDrive(const runtime::Context&, const std::string&) override {
    return service::DriveQuota{-1, 0};
  }
};

class HealthRepairPeerTest : public EngineFixture {
 protected:
  static constexpr auto kInterval = std::chrono::seconds(1000);

  bool Idle() { return engine_->Base().GetState() == syncengine::SyncEngineState::Completed; }

  // A monitor on its own clock whose check times are kInterval apart.
  std::shared_ptr<service::SyncHealthMonitorImpl> NewMonitor(std::shared_ptr<service::MonitoredMappings> mappings) {
    auto db = sqlite::OpenDatabaseFile(Local("user"), persistence::db::kHealthMonitorDBName);
    if (!db) return nullptr;
    auto tasks = repoimpl::NewCheckTaskRepo(*db, log::GetDefaultLogger());
    auto infos = repoimpl::NewHealthCheckInfoRepo(*db, log::GetDefaultLogger());
    if (!tasks || !infos) return nullptr;
    healthchecker::CheckerFactoryDeps cd;
    cd.lister = std::make_shared<vesk::FacadeVesk>(vesk_);
    cd.drive = std::make_shared<filechecker::FacadeCheckDrive>(vesk_);
    cd.taskRepo = *tasks;
    cd.domainID = "dom";
    cd.userID = "user-1";
    // An hour on: no file counts as just changed.
    cd.clock = std::make_shared<runtime::FakeClock>(runtime::SystemClock()->Now() + std::chrono::hours(1));
    service::SyncHealthMonitorDeps d;
    d.mappings = std::move(mappings);
    d.drives = std::make_shared<NoQuotaLimit>();
    d.taskRepo = *tasks;
    d.infoRepo = *infos;
    d.checkerFactory = std::make_shared<healthchecker::CheckerFactoryImpl>(std::move(cd));
    d.timings = [] {
      return service::HealthMonitorTimings{kInterval, 2 * kInterval, std::chrono::seconds(10),
                                           std::chrono::seconds(20)};
    };
    d.draw = [](std::uint64_t) -> std::uint64_t { return 0; };
    d.logger = log::GetDefaultLogger();
    auto m = service::SyncHealthMonitorImpl::New(runtime::Context::Background(monitorClock_), std::move(d));
    return m ? *m : nullptr;
  }

  // Lets the monitor's armed timer fire: its next check time comes.
  void NextCheckTime() {
    ASSERT_TRUE(monitorClock_->WaitForPending(1, std::chrono::seconds(60)));
    monitorClock_->Advance(kInterval);
  }

  // Runs two checks, each finding the mapping unhealthy while the local
  // tree stays `synced`, and waits for the repair the second one makes.
  // `mark` is where the drive's requests stood before the repair.
  void RepairAfterTwoUnhealthyChecks(const Tree& synced, std::size_t& mark) {
    entity::SyncMapping m;
    m.ID = "mapping-1";
    m.DriveID = "1";
    m.SyncRootID = syncRoot_;
    m.SyncMode = entity::SyncMode("fullsync");
    m.LocalPath = root_;
    auto monitored = std::make_shared<CountingEngine>(
        std::shared_ptr<syncengine::SyncEngine>(std::shared_ptr<void>(), engine_.get()));
    auto mappings = std::make_shared<OneMapping>(m, engine_.get(), monitored);
    auto monitor = NewMonitor(mappings);
    ASSERT_TRUE(monitor);
    monitor->Start();
    // Check times until one finds the engine idle and checks; the engine
    // may be in a turn of its own at a check time, which skips the mapping.
    auto checkOnce = [&](const std::function<bool()>& verdict) {
      for (int tries = 0; tries < 20; ++tries) {
        ASSERT_TRUE(Eventually([&] { return Idle(); }));
        const int before = mappings->visits.load();
        NextCheckTime();
        ASSERT_TRUE(Eventually([&] { return mappings->visits.load() > before; }));
        if (!mappings->lastIdle.load()) continue;
        ASSERT_TRUE(Eventually(verdict));
        return;
      }
      FAIL() << "no check time found the engine idle";
    };

    checkOnce([&] { return monitor->UnhealthyForTest().contains("mapping-1"); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(monitor->UnhealthyForTest().at("mapping-1"), 1);
    EXPECT_EQ(monitored->clears.load(), 0) << "one unhealthy verdict repairs nothing";
    EXPECT_EQ(LocalTree(), synced) << "the engine itself never learnt of the change";

    mark = Requests().size();
    checkOnce([&] { return monitored->clears.load() == 1 && monitor->UnhealthyForTest().empty(); });
    monitor->Stop();
  }

  // Nothing was trashed or deleted at the cloud since `mark`, and nothing
  // local went to the Trash.
  void ExpectNothingDeleted(std::size_t mark) {
    for (const auto& r : ChangingRequests(mark)) {
      EXPECT_EQ(r.find("/v2/recyclebin/trash"), std::string::npos) << r;
      EXPECT_EQ(r.find("/v2/file/delete"), std::string::npos) << r;
    }
    const std::string trash = Local("xdg/Trash/files");
    EXPECT_TRUE(!std::filesystem::exists(trash) || std::filesystem::is_empty(trash))
        << "nothing local went to the Trash";
  }

  std::shared_ptr<runtime::FakeClock> monitorClock_ =
      std::make_shared<runtime::FakeClock>(runtime::SystemClock()->Now());
};

TEST_F(HealthRepairPeerTest, TwoUnhealthyChecksRepairByAFullRescanThatDeletesNothing) {
  Write(root_ + "/top.txt", "top");
  std::filesystem::create_directories(root_ + "/a");
  Write(root_ + "/a/x.txt", "local x");
  const std::string b = AddCloudFolder(syncRoot_, "b");
  AddCloudFile(b, "y.txt", "cloud y");
  StartEngine("fullsync");
  Tree synced = {{"top.txt", Sha1Hex("top")},
                 {"a", "d"},
                 {"a/x.txt", Sha1Hex("local x")},
                 {"b", "d"},
                 {"b/y.txt", Sha1Hex("cloud y")}};
  ASSERT_TRUE(BothTrees(synced));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));

  // A file in b that the change feed never tells of.
  const std::string hidden = *State({{"op", Json("add_file")},
                                     {"parent", Json(b)},
                                     {"name", Json("hidden.txt")},
                                     {"content", Json("silent")},
                                     {"silent", Json(true)}})
                                  .Find("file_id")
                                  ->AsString();
  nginx_->put(hidden, "silent");

  std::size_t mark = 0;
  RepairAfterTwoUnhealthyChecks(synced, mark);
  if (HasFatalFailure()) return;

  Tree want = synced;
  want["b/hidden.txt"] = Sha1Hex("silent");
  ASSERT_TRUE(BothTrees(want));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  ExpectNothingDeleted(mark);
}

// The cloud's copy of a synced file took other content without a feed
// entry: after the repair both sides hold both contents, nothing deleted.
// The rescan finds one name with two contents and no snapshot and keeps
// both by setting the local copy aside; the watcher's report of that move
// must not reach the cloud as a rename of the cloud's copy.
TEST_F(HealthRepairPeerTest, SilentCloudContentChangeKeepsBothContents) {
  Write(root_ + "/top.txt", "top");
  const std::string b = AddCloudFolder(syncRoot_, "b");
  const std::string y = AddCloudFile(b, "y.txt", "cloud y");
  StartEngine("fullsync");
  const Tree synced = {{"top.txt", Sha1Hex("top")}, {"b", "d"}, {"b/y.txt", Sha1Hex("cloud y")}};
  ASSERT_TRUE(BothTrees(synced));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));

  // The same file id, name and folder with other content.
  State({{"op", Json("add_file")},
         {"parent", Json(b)},
         {"name", Json("y.txt")},
         {"file_id", Json(y)},
         {"content", Json("cloud y, changed")},
         {"silent", Json(true)}});
  nginx_->put(y, "cloud y, changed");

  std::size_t mark = 0;
  RepairAfterTwoUnhealthyChecks(synced, mark);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Eventually([&] { return Idle() && LocalTree() == CloudTree(); })) << "local:\n"
                                                                                << TreeText(LocalTree()) << "cloud:\n"
                                                                                << TreeText(CloudTree());
  std::multiset<std::string> contents;
  for (const auto& [path, sha] : LocalTree()) {
    if (path.starts_with("b/")) contents.insert(sha);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{Sha1Hex("cloud y"), Sha1Hex("cloud y, changed")}));
  ExpectNothingDeleted(mark);
}

}  // namespace
}  // namespace sylvane::enginepeer
