// The repair's view of a real engine (over test components with real
// snapshot and cursor stores): the snapshots it hands the checkers and a
// clear that takes both snapshots and the change cursor.

#include <filesystem>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/confilictresolver/conflict_resolver.h"
#include "sylvane/domain/service/mapping_access.h"
#include "sylvane/domain/syncengine/fake_components_test_util.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace sylvane::service {
namespace {

TEST(EngineMonitorTest, ClearTakesTheSnapshotsAndTheCursor) {
  const auto base = std::filesystem::temp_directory_path() / ("engmon-" + runtime::NewUuidString());
  std::filesystem::create_directories(base / "root");
  std::filesystem::create_directories(base / "data");
  std::shared_ptr<enginetest::FakeComponents> comps;
  syncengine::EngineRecord rec;
  rec.syncRootID = "cloud-root";
  rec.domainID = "d";
  rec.userID = "u";
  rec.newComponents = [&](const components::OptionPtr& opt) -> clienterror::Result<components::ComponentsPtr> {
    opt->localRootID = "local-root";
    SYLVANE_TRY(auto c,
                enginetest::FakeComponents::New(opt, confilictresolver::NewFullSyncConflictResolver(opt->logger)));
    comps = c;
    return c;
  };
  std::shared_ptr<syncengine::SyncEngine> engine = syncengine::NewFullSyncEngine(
      runtime::Context::Background(), (base / "data").string(), (base / "root").string(), "drive", rec);
  ASSERT_FALSE(engine->Init());
  ASSERT_TRUE(comps);

  EngineMonitor monitor(engine);
  const auto snaps = monitor.Snapshots();
  EXPECT_TRUE(snaps.LocalSnapshot);
  EXPECT_TRUE(snaps.RemoteSnapshot);

  const auto ctx = runtime::Context::Background();
  ASSERT_FALSE(comps->DeltaRepo()->SaveDeltaCursor(ctx, entity::RemoteDeltaCursor{"cloud-root", "c-42", {}}));
  ASSERT_TRUE(comps->DeltaRepo()->GetDeltaCursor(ctx, "cloud-root").has_value());
  EXPECT_FALSE(monitor.ClearData(ctx));
  EXPECT_FALSE(comps->DeltaRepo()->GetDeltaCursor(ctx, "cloud-root").has_value());

  engine.reset();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace sylvane::service
