/*
 * Runs the service factory with recording and counting doubles in its slots, over real database
 * files in a temporary directory. Options() ties the slots to the fixture's members: a test sets
 * the stored mappings or a failure flag, builds a factory, requests users and reads what the
 * doubles recorded. The partition watcher is a real one on a fake clock; its scans read a list
 * that a test edits to make a disk vanish. Data shared with that watcher's callbacks is guarded by
 * mutexes or atomics.
 */
#include "sylvane/app/factory/service/service_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/infra/tolk/vesk_credential_provider.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"

namespace sylvane::app::factory {
namespace {

using entity::DiskPartition;

// A mapping service that records what the factory asks of it.
class RecordingService final : public FakeMappingService {
 public:
  // The second argument holds the ids whose start must fail; by default every start succeeds.
  explicit RecordingService(std::vector<entity::SyncMapping> stored, std::set<std::string> failing = {})
      : stored_(std::move(stored)), failing_(std::move(failing)) {}
  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context&) override {
    return stored_;
  }
  clienterror::Result<entity::SyncMapping> StartSyncMapping(const runtime::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    // Recorded before the outcome is decided, so Started() lists attempts, failed ones included.
    started_.push_back(id);
    if (failing_.contains(id)) return std::unexpected(clienterror::Plain("engine cannot start"));
    return entity::SyncMapping{};
  }
  clienterror::Error RemoveSyncMappingByDevice(const runtime::Context&, const std::string& device) override {
    // The call comes from the partition watcher's callback while the test polls RemovedDevices(),
    // so both take the lock.
    std::lock_guard l(mu_);
    removedDevices_.push_back(device);
    return {};
  }
  void SetSyncStateChangeCallback(StateChangeFunc fn) override {
    std::lock_guard l(mu_);
    onChange_ = std::move(fn);
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<std::string> RemovedDevices() {
    std::lock_guard l(mu_);
    return removedDevices_;
  }
  void ChangeState(const std::string& id) {
    // The callback is copied under the lock and called after its release, so it may call into this
    // service again without deadlock.
    StateChangeFunc fn;
    {
      std::lock_guard l(mu_);
      fn = onChange_;
    }
    // With no callback set this does nothing, which the failed-monitor test relies on.
    if (fn) fn(id, "Running", "Paused", "");
  }

 private:
  std::vector<entity::SyncMapping> stored_;
  std::set<std::string> failing_;
  std::mutex mu_;
  std::vector<std::string> started_, removedDevices_;
  StateChangeFunc onChange_;
};

// The fixture hands the same instance to every user, so its counts add up over all users of a
// test.
class CountingMonitor final : public SyncHealthMonitor {
 public:
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  void InterruptCheck(const std::string& id) override {
    std::lock_guard l(mu);
    interrupted.push_back(id);
  }
  std::atomic<int> starts{0}, stops{0};
  std::mutex mu;
  std::vector<std::string> interrupted;
};

class CountingWatcher final : public UserWorker {
 public:
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};
};

// Sets just the id and InitialState, the field by which the factory decides whether to start a
// mapping.
entity::SyncMapping Stored(std::string id, std::string initial) {
  entity::SyncMapping m;
  m.ID = std::move(id);
  m.InitialState = std::move(initial);
  return m;
}

// The number identifies the disk when it is removed: 0xabc is reported as the device name "ABC".
DiskPartition Removable(std::string mount, std::uint64_t id) {
  return {"/dev/y", std::move(mount), "ext4", "DRIVE_REMOVABLE", id, {}, "Stick"};
}
DiskPartition Fixed(std::string mount, std::uint64_t id) {
  return {"/dev/x", std::move(mount), "ext4", "DRIVE_FIXED", id, {}, ""};
}

class ServiceFactoryTest : public testutil::TempDirTest {
 protected:
  ServiceFactoryTest() : TempDirTest("svcfactory", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    {
      std::lock_guard l(partsMu_);
      // The stick must be in the list before the watcher starts; a disk it had not seen could not
      // count as removed later.
      parts_ = {Fixed("/", 1), Removable("/media/usb", 0xabc)};
    }
    // The period runs on the fake clock, so a repeat scan comes when a test advances it by 5 s,
    // not with real time.
    auto w = service::LocalDeviceWatcher::New(
        runtime::Context::Background(clock_), std::chrono::seconds(5),
        [] { return clienterror::Result<std::string>("box"); },
        [this]() -> clienterror::Result<std::vector<DiskPartition>> {
          std::lock_guard l(partsMu_);
          // Counted under the same lock as the read of the list, so a count that has risen since
          // an edit proves a scan saw the edited list.
          ++scans_;
          return parts_;
        },
        "", log::GetDefaultLogger());
    ASSERT_TRUE(w);
    watcher_ = *w;
    // Start returns an error value, so false means that it succeeded.
    ASSERT_FALSE(watcher_->Start());
  }
  void TearDown() override {
    // Stopped while the members its scan function reads through this still exist, and before the
    // directory is removed.
    watcher_->Stop();
    TempDirTest::TearDown();
  }

  // The slot functions capture the fixture, and copies of the options share its doubles. A factory
  // made from them must not outlive the test.
  ServiceFactoryOptions Options() {
    ServiceFactoryOptions o;
    o.veskFactory = &vesks_;
    o.dbPath = (dir_ / "data").string();
    o.logPath = (dir_ / "log").string();
    o.buses = &buses_;
    o.deviceWatcher = [this] { return clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>>(watcher_); };
    o.credentials = &credentials_;
    o.userAgent = [] { return clienterror::Result<std::string>("sylvane/test"); };
    o.newService = [this](const UserServiceArgs& a) -> clienterror::Result<std::shared_ptr<SyncMappingService>> {
      // Counts attempts: the increment precedes the failure check, so a failed build is included.
      ++built_;
      if (failBuild_) return std::unexpected(clienterror::Plain("first merge failed"));
      EXPECT_TRUE(a.repo);
      EXPECT_TRUE(a.devices);
      // The bus must be the one the factory keeps for the user named by the facade, so both ways
      // to reach it agree.
      EXPECT_EQ(a.bus, buses_.GetEventBus(a.vesk->GetUserInfo().DomainID, a.vesk->GetUserInfo().UserID));
      auto svc = std::make_shared<RecordingService>(stored_, failing_);
      std::lock_guard l(servicesMu_);
      // Only successful builds get here, so Service(i) is the i-th service built, not the i-th
      // request.
      services_.push_back(svc);
      return svc;
    };
    o.newWatcher = [this](const runtime::Context&, runtime::Duration period, std::shared_ptr<vesk::v2::Vesk>,
                          std::shared_ptr<SyncMappingService>, const std::string& dbPath, log::Logger) {
      // Options() sets no period, so this is the default of the factory's options.
      EXPECT_EQ(period, std::chrono::seconds(60));
      EXPECT_EQ(dbPath, (dir_ / "data").string());
      return std::static_pointer_cast<UserWorker>(cloudWatcher_);
    };
    o.newMonitor = [this](const runtime::Context&, std::shared_ptr<SyncMappingService>, std::shared_ptr<vesk::v2::Vesk>,
                          const std::string& userDir,
                          log::Logger) -> clienterror::Result<std::shared_ptr<SyncHealthMonitor>> {
      // Noted before the failure check, so a monitor that fails to build leaves its directory here
      // too.
      monitorDirs_.push_back(userDir);
      if (failMonitor_) return std::unexpected(clienterror::Plain("health database unreadable"));
      return std::static_pointer_cast<SyncHealthMonitor>(monitor_);
    };
    return o;
  }
  bool Logged(const std::string& message) {
    auto all = logs_.sink().Messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  std::shared_ptr<RecordingService> Service(std::size_t i) {
    // at() throws for a service that was not built, where plain indexing would read past the end.
    std::lock_guard l(servicesMu_);
    return services_.at(i);
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  vesk::veskclient::ClientRegistry registry_;
  // Uses the registry and clock declared above it, so those two must stay first.
  veskclientfactory::VeskFactoryImpl vesks_{log::GetDefaultLogger(), vesk::v2::FacadeEnv{&registry_, clock_, nullptr}};
  EventBusFactory buses_;
  infratolk::VeskTolkCredentialProvider credentials_{clock_};
  std::shared_ptr<service::LocalDeviceWatcher> watcher_;
  std::mutex partsMu_;
  std::vector<DiskPartition> parts_;
  std::atomic<int> scans_{0};
  std::atomic<int> built_{0};
  // Plain flags are enough, as the slots read them on the thread that makes the request.
  bool failBuild_ = false, failMonitor_ = false;
  std::vector<entity::SyncMapping> stored_;
  std::set<std::string> failing_;
  std::mutex servicesMu_;
  std::vector<std::shared_ptr<RecordingService>> services_;
  std::shared_ptr<CountingWatcher> cloudWatcher_ = std::make_shared<CountingWatcher>();
  std::shared_ptr<CountingMonitor> monitor_ = std::make_shared<CountingMonitor>();
  std::vector<std::string> monitorDirs_;
};

TEST_F(ServiceFactoryTest, SecondRequestReturnsTheSameServiceBuiltOnce) {
  SyncMappingServiceFactoryImpl f(Options());
  auto a = f.GetSyncMappingService("dom", "u1");
  auto b = f.GetSyncMappingService("dom", "u1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(built_.load(), 1);
  EXPECT_EQ(cloudWatcher_->starts.load(), 1);
  EXPECT_EQ(monitor_->starts.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "dom" / "u1" / "sync_mapping"));
  // Asking again for the facade yields the one the build set up, so the agent given there is
  // visible here.
  EXPECT_EQ(vesks_.GetVESK("dom", "u1")->GetUserAgent(), "sylvane/test");
  // A state change of one of the user's mappings interrupts its health check.
  Service(0)->ChangeState("se-1");
  EXPECT_EQ(monitor_->interrupted, std::vector<std::string>{"se-1"});
  f.Destroy();
  EXPECT_EQ(cloudWatcher_->stops.load(), 1);
  EXPECT_EQ(monitor_->stops.load(), 1);
  EXPECT_TRUE(Logged("SyncMappingServiceFactoryDestroy"));
}

TEST_F(ServiceFactoryTest, UserFacadeGetsAShareTokenProviderWithItsStoreBesideTheMappings) {
  auto o = Options();
  o.configPath = (dir_ / "conf").string();
  SyncMappingServiceFactoryImpl f(o);
  ASSERT_TRUE(f.GetSyncMappingService("dom", "u1"));
  // The token store follows configPath as the mapping database does; without that path both would
  // lie under the data directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "conf" / "dom" / "u1" / "share_link"));
  // A share the provider has no link for fails in the provider, not for
  // want of one.
  auto page = vesks_.GetVESK("dom", "u1")->ListFileMeta(runtime::Context::Background(clock_), "", "s1", "root", "", 10);
  ASSERT_FALSE(page);
  EXPECT_FALSE(page.error().Is(vesk::veskerror::ErrNilShareTokenProvider)) << page.error().Verbose();
  f.Destroy();
}

TEST_F(ServiceFactoryTest, ConfigPathHoldsTheUserDatabases) {
  auto o = Options();
  o.configPath = (dir_ / "conf").string();
  SyncMappingServiceFactoryImpl f(o);
  ASSERT_TRUE(f.GetSyncMappingService("dom", "u1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "conf" / "dom" / "u1" / "sync_mapping"));
  // Nothing for the user may appear under the data path, though that path is still what the cloud
  // watcher receives.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "dom"));
  EXPECT_EQ(monitorDirs_, std::vector<std::string>{(dir_ / "conf" / "dom" / "u1").string()});
}

TEST_F(ServiceFactoryTest, IdsThatAreNoPlainNameBuildNothing) {
  SyncMappingServiceFactoryImpl f(Options());
  // Three ways to be no plain name: a parent reference, a separator inside the id, and an empty
  // id.
  for (const auto& [d, u] :
       std::vector<std::pair<std::string, std::string>>{{"..", "u1"}, {"dom", "a/b"}, {"dom", ""}}) {
    EXPECT_FALSE(f.GetSyncMappingService(d, u)) << d << " " << u;
  }
  // The ids are refused before the constructor slot is reached, so not even an attempt is counted.
  EXPECT_EQ(built_.load(), 0);
}

TEST_F(ServiceFactoryTest, StartPolicyStartsOnlyStartingOrUnsetMappings) {
  stored_ = {Stored("se-a", "Starting"), Stored("se-b", ""), Stored("se-c", "Paused"), Stored("se-d", "Running")};
  struct Case {
    std::string policy;
    std::vector<std::string> started;
  };
  // The policy is compared exactly, so "autostart" in lower case starts nothing, just as "Manual"
  // does.
  for (const auto& c : std::vector<Case>{{"AutoStart", {"se-a", "se-b"}}, {"autostart", {}}, {"Manual", {}}}) {
    auto o = Options();
    o.startPolicy = c.policy;
    SyncMappingServiceFactoryImpl f(o);
    // Emptied in each round so that Service(0) is the service of the current policy; the user id
    // differs per round too.
    services_.clear();
    ASSERT_TRUE(f.GetSyncMappingService("dom", "u-" + c.policy));
    EXPECT_EQ(Service(0)->Started(), c.started) << c.policy;
  }
}

TEST_F(ServiceFactoryTest, OneFailedStartDoesNotStopTheOthers) {
  stored_ = {Stored("se-a", ""), Stored("se-b", ""), Stored("se-c", "")};
  // The middle one fails, so a loop that ended at the first error would show by the missing
  // "se-c".
  failing_ = {"se-b"};
  SyncMappingServiceFactoryImpl f(Options());
  ASSERT_TRUE(f.GetSyncMappingService("dom", "u1"));
  EXPECT_EQ(Service(0)->Started(), (std::vector<std::string>{"se-a", "se-b", "se-c"}));
  EXPECT_TRUE(Logged("StartSyncMappingFailed"));
}

TEST_F(ServiceFactoryTest, AFailedBuildIsRepeatedByTheNextRequest) {
  failBuild_ = true;
  SyncMappingServiceFactoryImpl f(Options());
  EXPECT_FALSE(f.GetSyncMappingService("dom", "u1"));
  // The constructor failed before the cloud watcher's turn, so that was not started.
  EXPECT_EQ(cloudWatcher_->starts.load(), 0);
  failBuild_ = false;
  EXPECT_TRUE(f.GetSyncMappingService("dom", "u1"));
  // One failed attempt and one good one; the failure left nothing in the cache.
  EXPECT_EQ(built_.load(), 2);
}

// A registered constructor replaces the one of the options for the users
// built after it; without any, a build fails with a reason.
TEST_F(ServiceFactoryTest, ARegisteredConstructorBuildsTheNextUsers) {
  auto o = Options();
  // Kept aside before the option is cleared, so the constructor registered later can pass its
  // calls on to it.
  const auto fromOptions = o.newService;
  o.newService = nullptr;
  SyncMappingServiceFactoryImpl f(o);
  auto none = f.GetSyncMappingService("dom", "u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no mapping service constructor registered");
  std::vector<std::string> builtFor;
  f.RegisterNewSyncMappingServiceFunc([&](const UserServiceArgs& a) {
    builtFor.push_back(a.vesk->GetUserInfo().UserID);
    return fromOptions(a);
  });
  // The same user that failed above now builds, because that failure cached nothing.
  ASSERT_TRUE(f.GetSyncMappingService("dom", "u1"));
  ASSERT_TRUE(f.GetSyncMappingService("dom", "u2"));
  EXPECT_EQ(builtFor, (std::vector<std::string>{"u1", "u2"}));
  // The first request found no constructor to call, so only the two later builds are counted.
  EXPECT_EQ(built_.load(), 2);
  f.Destroy();
}

TEST_F(ServiceFactoryTest, AFailedHealthMonitorLeavesTheServiceServed) {
  failMonitor_ = true;
  SyncMappingServiceFactoryImpl f(Options());
  // The monitor is the last step: its error reaches this caller, but the service is already cached
  // and the next request returns it.
  EXPECT_FALSE(f.GetSyncMappingService("dom", "u1"));
  auto again = f.GetSyncMappingService("dom", "u1");
  ASSERT_TRUE(again);
  EXPECT_EQ(built_.load(), 1);
  // The cloud watcher comes before the monitor, so it started in the first request; the second
  // took the cached service and started nothing more.
  EXPECT_EQ(cloudWatcher_->starts.load(), 1);
  EXPECT_EQ(monitor_->starts.load(), 0);
  Service(0)->ChangeState("se-1");  // no callback was set
  EXPECT_TRUE(monitor_->interrupted.empty());
}

TEST_F(ServiceFactoryTest, ARemovedDiskStopsTheMappingsOfEveryUser) {
  SyncMappingServiceFactoryImpl f(Options());
  ASSERT_TRUE(f.GetSyncMappingService("dom", "a"));
  ASSERT_TRUE(f.GetSyncMappingService("dom", "b"));
  {
    std::lock_guard l(partsMu_);
    parts_ = {Fixed("/", 1)};
  }
  // Read after the list was edited, so a higher count below belongs to a scan without the stick.
  const int before = scans_.load();
  // One full period of the watcher, enough to make its next scan due.
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return scans_.load() > before && !Service(0)->RemovedDevices().empty() && !Service(1)->RemovedDevices().empty();
  }));
  // One entry each: the stick's 0xabc in upper-case hexadecimal. The fixed disk is in both lists
  // and is not reported.
  EXPECT_EQ(Service(0)->RemovedDevices(), std::vector<std::string>{"ABC"});
  EXPECT_EQ(Service(1)->RemovedDevices(), std::vector<std::string>{"ABC"});
  EXPECT_TRUE(Logged("RemoveSyncMappingByDevice"));
}

TEST_F(ServiceFactoryTest, BusesAreOnePerUser) {
  auto a = buses_.GetEventBus("dom", "a");
  EXPECT_EQ(a, buses_.GetEventBus("dom", "a"));
  EXPECT_NE(a, buses_.GetEventBus("dom", "b"));
  // "do" with "ma" and "dom" with "a" both join to "doma"; the separator in the key keeps their
  // buses apart.
  EXPECT_NE(a, buses_.GetEventBus("do", "ma"));
}

}  // namespace
}  // namespace sylvane::app::factory
