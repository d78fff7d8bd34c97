// The engine-state callback writes a cached record's state and stop reason
// on the engine's thread while callers read the record: every reader sees
// the two fields as one change made them.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/composition/mapping_stores.h"
#include "sylvane/domain/service/fake_engines_test_util.h"
#include "sylvane/domain/service/sync_mapping_service.h"

namespace sylvane::service {
namespace {

// Thread-safe: only the state query is used from several threads.
class IdleEngines final : public SyncEngineStarter {
 public:
  // An empty error means success, so each engine command here succeeds without starting anything
  // or reporting back.
  clienterror::Error StartSyncEngine(const runtime::Context&, const entity::SyncMapping&) override { return {}; }
  clienterror::Error StopSyncEngine(const runtime::Context&, const std::string&) override { return {}; }
  clienterror::Error PauseSyncEngine(const runtime::Context&, const std::string&) override { return {}; }
  clienterror::Error ResumeSyncEngine(const runtime::Context&, const entity::SyncMapping&) override { return {}; }
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context&, const std::string&,
                                            const clienterror::Error&) override {
    return {};
  }
  // A fixed answer keeps the fake free of shared data while the reader queries it from its own
  // thread; the closing check shows that 4 reads as "Sync".
  clienterror::Result<int> GetSyncEngineState(const std::string&) override { return 4; }
  clienterror::Error ApplyConfig(const runtime::Context&, const std::string&, const entity::SyncConfig&) override {
    return {};
  }
  // The callbacks are dropped because the test calls OnEngineStateChange itself, which leaves it
  // in control of the thread and the order of changes.
  void RegisterCallbacks(EngineStateCallback, RootInodeCallback) override {}
};

// With no device listed, no device's mappings count as completely listed, so the merge at
// construction has no ground to treat the stored record as gone from the cloud.
class EmptyCloud final : public repo::CloudSyncDeviceClient {
 public:
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context&, std::int32_t, const std::string&) override {
    return std::pair{std::vector<entity::DeviceModel>{}, std::string()};
  }
  clienterror::Error BindDevice(const runtime::Context&, entity::DeviceModel&) override { return {}; }
};

class MappingStateConcurrencyTest : public testutil::TempDirTest {
 protected:
  MappingStateConcurrencyTest() : TempDirTest("mappingstate", true) {}
};

TEST_F(MappingStateConcurrencyTest, ReadersNeverSeeAHalfWrittenState) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto ctx = runtime::Context::Background(clock);
  auto w = LocalDeviceWatcher::New(
      ctx, kDeviceScanPeriod, [] { return clienterror::Result<std::string>("box"); },
      [] { return clienterror::Result<std::vector<entity::DiskPartition>>(std::vector<entity::DiskPartition>{}); }, "",
      log::GetDefaultLogger());
  ASSERT_TRUE(w);
  auto repo = composition::OpenSyncMappingRepo(dir_.string() + "/user", log::GetDefaultLogger());
  ASSERT_TRUE(repo);
  entity::SyncMapping m;
  m.ID = "se-1";
  m.LocalPath = "/x";
  ASSERT_FALSE((*repo)->InsertSyncMapping(ctx, m));

  std::atomic<int> published{0};
  SyncMappingServiceOptions o;
  o.PathFsType = mappingtest::FoldersOnExt4();
  o.DomainID = "d";
  o.UserID = "u";
  o.DataPath = dir_.string() + "/data";
  o.MappingRepo = *repo;
  o.Devices = std::make_shared<DeviceServiceImpl>(*w, std::make_shared<EmptyCloud>());
  o.Engines = std::make_shared<IdleEngines>();
  // Runs on the thread that reports the change. The copy handed out must already hold the new
  // reason, so a record copied before the reason was written fails here.
  o.Publish = [&](std::string_view, const entity::SyncMapping& rec) {
    EXPECT_EQ(rec.StopReason, "boom");
    published.fetch_add(1);
  };
  o.Logger = log::Logger();  // silent
  auto svc = SyncMappingServiceImpl::New(ctx, std::move(o));
  ASSERT_TRUE(svc) << svc.error().Text();
  ASSERT_TRUE((*svc)->GetSyncMapping(ctx, "se-1"));  // cached from here on

  constexpr int kFlips = 300;
  // Each round goes into the abnormal state with a reason and back out with an empty one, so state
  // and reason have to change together twice per round.
  std::thread engine([&] {
    for (int i = 0; i < kFlips; ++i) {
      (*svc)->OnEngineStateChange("se-1", 4, 8, "boom");
      (*svc)->OnEngineStateChange("se-1", 8, 4, "");
    }
  });
  int bad = 0;
  for (int i = 0; i < kFlips; ++i) {
    auto got = (*svc)->GetSyncMapping(ctx, "se-1");
    ASSERT_TRUE(got);
    // The two comparisons must agree: "Abnormal" without "boom", or "boom" under another state, is
    // a mixture of two changes and counts as bad.
    if ((got->State == "Abnormal") != (got->StopReason == "boom")) ++bad;
    auto list = (*svc)->ListSyncMapping(ctx);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // The list is checked as well as the single lookup, since it copies the record by a path of
    // its own.
    if (((*list)[0].State == "Abnormal") != ((*list)[0].StopReason == "boom")) ++bad;
  }
  // After the join all 600 changes are done, so the totals below are final.
  engine.join();
  EXPECT_EQ(bad, 0);
  // Only the change from 4 to 8 publishes. The change back to 4 adds nothing, which gives 300 and
  // not 600.
  EXPECT_EQ(published.load(), kFlips);
  EXPECT_EQ((*svc)->GetSyncMapping(ctx, "se-1")->State, "Sync");
}

}  // namespace
}  // namespace sylvane::service
