/*
 * Tests the functions that make the factory's monitor and watcher slots, and the two that read
 * their settings from the process configuration. The fixture supplies a temporary directory, a
 * fake clock, a facade factory and a fake mapping service. The slot tests call a maker with the
 * kinds of argument the service factory passes, then look at what is left on disk or in the
 * captured log. The last test changes process-wide settings, so it overwrites them again before it
 * checks its results.
 */
#include "sylvane/app/factory/service/health_slots.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "sylvane/app/config/config.h"
#include "sylvane/app/factory/service/fake_mapping_service_test_util.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/service/health_monitor_test_util.h"
#include "sylvane/infra/persistence/repoimpl/health_repo.h"
#include "sylvane/infra/veskclientfactory/vesk_factory.h"

namespace sylvane::app::factory {
namespace {

namespace stdfs = std::filesystem;

// No stored mapping: the watcher's start-up sweep takes every engine folder.
class EmptyWatched final : public service::WatchedMappings {
 public:
  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context&) override {
    return std::vector<entity::SyncMapping>{};
  }
  clienterror::Result<service::CloudMappingListing> ListCloudSyncMapping(const runtime::Context&) override {
    return service::CloudMappingListing{};
  }
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context&, const std::string&) override {
    // Agrees with the empty listings above: a lookup by id must find nothing either, or the
    // watcher would see two different pictures.
    return std::unexpected(clienterror::Error(service::ErrSyncMappingNotFound));
  }
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context&, const std::string&,
                                            const clienterror::Error&) override {
    return service::ErrSyncEngineStopped;
  }
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context&, const std::string&,
                                                             const std::vector<service::opt::UpdateOptFunc>&) override {
    return entity::SyncMapping{};
  }
};

class HealthSlotsTest : public testutil::TempDirTest {
 protected:
  HealthSlotsTest() : TempDirTest("healthslots", true) {}

  // Compares whole messages, so a longer log line that merely contains the text is not counted.
  std::size_t Count(const std::string& message) {
    auto m = logs_.sink().Messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }

  // Members are made in this order, so the capture exists before vesks_ fetches the default
  // logger.
  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  // vesks_ is given the address of this registry, so it must be declared first and destroyed last
  // of the two.
  vesk::veskclient::ClientRegistry registry_;
  veskclientfactory::VeskFactoryImpl vesks_{log::GetDefaultLogger(), vesk::v2::FacadeEnv{&registry_, clock_, nullptr}};
  // The factory's view of a service: nothing but a listing is asked of it.
  std::shared_ptr<SyncMappingService> svc_ = [] {
    auto svc = std::make_shared<FakeMappingService>();
    svc->onList = [] { return std::vector<entity::SyncMapping>{}; };
    return svc;
  }();
};

TEST_F(HealthSlotsTest, MonitorKeepsItsScheduleInTheUserDirectory) {
  const std::string userDir = (dir_ / "cfg" / "dom" / "u1").string();
  auto mappings = std::make_shared<service::testdoubles::ScriptedMappings>();
  HealthMonitorSlotOptions o;
  o.monitoredOf = [&](const std::shared_ptr<SyncMappingService>& s) -> std::shared_ptr<service::MonitoredMappings> {
    EXPECT_EQ(s, svc_);
    return mappings;
  };
  o.timings = [] { return service::HealthMonitorTimings{}; };
  auto make = MakeNewSyncHealthMonitorFunc(o);
  auto m = make(ctx_, svc_, vesks_.GetVESK("dom", "u1"), userDir, log::GetDefaultLogger());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  (*m)->Start();
  (*m)->InterruptCheck("se-none");
  (*m)->Stop();
  // The monitor is gone before the test opens the same database itself, so the row read below is
  // what it left on disk.
  m->reset();

  auto db = sqlite::OpenDatabaseFile(userDir, "health_monitor");
  ASSERT_TRUE(db.has_value());
  auto infos = repoimpl::NewHealthCheckInfoRepo(*db, log::GetDefaultLogger());
  ASSERT_TRUE(infos.has_value());
  auto row = (*infos)->GetLatestHealthCheckInfo(runtime::Context::Background());
  ASSERT_TRUE(row.has_value());
  const auto next = row->NextCheckTime.ToSys() - clock_->Now();
  // The fake clock is not advanced in this test, so the difference is the whole delay: at least
  // 259200 s (3 days) and less than 432000 s (5 days).
  EXPECT_GE(next, std::chrono::seconds(259200));
  EXPECT_LT(next, std::chrono::seconds(432000));

  // A second build carries the stored row on.
  auto again = make(ctx_, svc_, vesks_.GetVESK("dom", "u1"), userDir, log::GetDefaultLogger());
  ASSERT_TRUE(again.has_value());
  auto row2 = (*infos)->GetLatestHealthCheckInfo(runtime::Context::Background());
  ASSERT_TRUE(row2.has_value());
  // The query returns the latest row, so an equal ID means the second build added no newer one.
  EXPECT_EQ(row2->ID, row->ID);
}

TEST_F(HealthSlotsTest, MonitorWithoutAViewOfTheServiceFails) {
  HealthMonitorSlotOptions o;
  // A null view must end as an error plus one log message, not as a monitor with nothing to watch.
  o.monitoredOf = [](const std::shared_ptr<SyncMappingService>&) { return nullptr; };
  auto m = MakeNewSyncHealthMonitorFunc(o)(ctx_, svc_, vesks_.GetVESK("dom", "u1"), (dir_ / "u").string(),
                                           log::GetDefaultLogger());
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(Count("InitSyncHealthMonitorErr"), 1u);
}

TEST_F(HealthSlotsTest, WatcherSweepsTheUserDataDirectory) {
  const std::string userData = (dir_ / "data" / "dom" / "u1").string();
  stdfs::create_directories(userData + "/se-old");
  auto make = MakeNewSyncMappingWatcherFunc(
      [](const std::shared_ptr<SyncMappingService>&) { return std::make_shared<EmptyWatched>(); });
  // The path is the data root, not the user's folder: "dom" and "u1" reach the watcher only
  // through the facade.
  auto w = make(ctx_, std::chrono::seconds(60), vesks_.GetVESK("dom", "u1"), svc_, (dir_ / "data").string(),
                log::GetDefaultLogger());
  ASSERT_TRUE(w);
  w->Start();
  // The removal happens in the background, hence the wait. The fake clock stands still, so the 60
  // s period cannot have caused it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !stdfs::exists(userData + "/se-old"); }));
  w->Stop();

  // Without a view function the maker gives a null watcher, which the service factory takes as
  // nothing to start.
  auto none = MakeNewSyncMappingWatcherFunc({})(ctx_, std::chrono::seconds(60), vesks_.GetVESK("dom", "u1"), svc_,
                                                (dir_ / "data").string(), log::GetDefaultLogger());
  EXPECT_FALSE(none);
}

TEST_F(HealthSlotsTest, SettingsComeFromTheConfiguration) {
  auto& reg = config::Process();
  reg.Set(config::kMinCheckInterval, std::int64_t{100});
  reg.Set(config::kMaxCheckInterval, std::int64_t{50});
  reg.Set(config::kMinFirstCheckDelay, std::int64_t{0});
  reg.Set(config::kMaxSplitTreeLevel, std::int64_t{2});
  // Both results are kept in locals so that the keys can be overwritten before the expectations
  // run.
  const auto t = ConfiguredHealthMonitorTimings();
  const auto l = ConfiguredSplitLimits();
  for (auto key : {config::kMinCheckInterval, config::kMaxCheckInterval, config::kMinFirstCheckDelay,
                   config::kMaxSplitTreeLevel}) {
    reg.Set(key, config::Value{});
  }
  EXPECT_EQ(t.MinCheckInterval, std::chrono::seconds(100));
  EXPECT_EQ(t.MaxCheckInterval, std::chrono::seconds(300));  // not above the minimum: three times it
  // The zero set above becomes one hour once the timings are normalized.
  EXPECT_EQ(service::NormalizedTimings(t).MinFirstCheckDelay, std::chrono::seconds(3600));
  // This test sets no value for the upper delay; 18000 s is five hours.
  EXPECT_EQ(t.MaxFirstCheckDelay, std::chrono::seconds(18000));
  EXPECT_EQ(l.MaxLevel, 2);
  EXPECT_EQ(l.MaxDirCnt, 0);  // the checker's default applies
}

}  // namespace
}  // namespace sylvane::app::factory
