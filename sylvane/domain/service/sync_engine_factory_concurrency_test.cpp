// The engine factory under concurrent calls: starts of one mapping at once
// build one engine, and lifecycle calls on several mappings run side by side.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/domain/service/engine_factory_test_util.h"
#include "sylvane/domain/service/sync_engine_factory.h"
#include "sylvane/domain/syncengine/components/errors.h"

namespace sylvane::service {
namespace {

using enginefactorytest::EngineFactoryFixture;

// Both tests line their threads up on a latch so that the factory calls overlap, then join them
// before counting engine builds. The first lets every thread start the same mapping and expects
// one winner, with the others told that the engine is already started. The second gives each
// worker its own mapping and adds a reader that polls all of them while they change.
const runtime::Context kBg = runtime::Context::Background();

class SyncEngineFactoryConcurrencyTest : public EngineFactoryFixture {};

TEST_F(SyncEngineFactoryConcurrencyTest, SimultaneousStartsOfOneMappingBuildOneEngine) {
  constexpr int kStarters = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "se-race-" + std::to_string(round);
    const auto m = Mapping(id);
    const auto before = Builds();
    std::latch go(kStarters);
    // Each thread writes only its own slot and the slots are read after the joins, so the vector
    // needs no lock.
    std::vector<clienterror::Error> errs(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        go.arrive_and_wait();
        errs[i] = factory_->StartSyncEngine(kBg, m);
      });
    }
    for (auto& t : starters) t.join();
    // The build counter runs on across rounds, so only the growth since `before` counts for this
    // one.
    EXPECT_EQ(Builds() - before, 1u);
    int started = 0;
    for (const auto& err : errs) {
      if (!err) {
        ++started;
      } else {
        EXPECT_TRUE(err.Is(components::ErrSyncEngineAlreadyStarted)) << err.Text();
      }
    }
    EXPECT_EQ(started, 1);
    ASSERT_FALSE(factory_->StopSyncEngine(kBg, id));
  }
}

TEST_F(SyncEngineFactoryConcurrencyTest, LifecycleCallsOnSeveralMappingsAtOnce) {
  constexpr int kMappings = 3;
  // One place more than there are mappings, for the reader thread; a smaller count would let some
  // threads go early, a larger one would block them for good.
  std::latch go(kMappings + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < kMappings; ++i) {
    workers.emplace_back([&, i] {
      const auto m = Mapping("se-par-" + std::to_string(i));
      go.arrive_and_wait();
      for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(factory_->StartSyncEngine(kBg, m));
        EXPECT_FALSE(factory_->PauseSyncEngine(kBg, m.ID));
        EXPECT_FALSE(factory_->ResumeSyncEngine(kBg, m));
        EXPECT_FALSE(factory_->ApplyConfig(kBg, m.ID, entity::SyncConfig{}));
        EXPECT_FALSE(factory_->StopSyncEngine(kBg, m.ID));
      }
    });
  }
  // A reader of states and engines beside them, as the progress streams are.
  workers.emplace_back([&] {
    go.arrive_and_wait();
    for (int k = 0; k < 200; ++k) {
      for (int i = 0; i < kMappings; ++i) {
        const std::string id = "se-par-" + std::to_string(i);
        (void)factory_->GetSyncEngineState(id);
        // Between a stop and the next start there is no engine, so a failed lookup is normal here.
        // The returned shared pointer keeps an engine alive even if a stop drops it from the
        // factory meanwhile.
        if (auto e = factory_->GetSyncEngine(id)) (void)(*e)->Base().GetState();
      }
    }
  });
  for (auto& t : workers) t.join();
  // Three mappings times three rounds gives 9 builds: every start after a stop builds anew, while
  // resuming a paused engine builds nothing.
  EXPECT_EQ(Builds(), static_cast<std::size_t>(kMappings * 3));
  for (int i = 0; i < kMappings; ++i) EXPECT_FALSE(factory_->GetSyncEngine("se-par-" + std::to_string(i)));
}

}  // namespace
}  // namespace sylvane::service
