// A stop of the cloud-state watcher in any stage leaves no thread behind.

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/service/sync_mapping_watcher.h"

namespace sylvane::service {
namespace {

using std::chrono::seconds;

// Every call may block until the caller's context ends, by name.
class BlockingMappings final : public WatchedMappings {
 public:
  explicit BlockingMappings(std::string blockOn) : blockOn_(std::move(blockOn)) {}
  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) override {
    // The first listing is the clean-up's; later ones are the passes'.
    maybeBlock(lists_.fetch_add(1) == 0 ? "cleanup" : "pass", ctx);
    // The cloud listing below names this same id, so the mapping outlives the comparison and the
    // pass goes on to fetch its root, which is the only way to reach the "batch" stage.
    entity::SyncMapping m;
    m.ID = "se-a";
    m.DeviceName = "box";
    m.CreatedAt = "2020-01-01T00:00:00.000Z";
    return std::vector<entity::SyncMapping>{m};
  }
  clienterror::Result<CloudMappingListing> ListCloudSyncMapping(const runtime::Context&) override {
    entity::SyncMapping m;
    m.ID = "se-a";
    return CloudMappingListing{{m}, {"box"}};
  }
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context&, const std::string&) override {
    return std::unexpected(clienterror::Error(ErrSyncMappingNotFound));
  }
  clienterror::Error AbnormalStopSyncEngine(const runtime::Context&, const std::string&,
                                            const clienterror::Error&) override {
    return {};
  }
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context&, const std::string&,
                                                             const std::vector<opt::UpdateOptFunc>&) override {
    return entity::SyncMapping{};
  }
  // Raises `reached` before it waits, so the test knows the thread is inside the call when it
  // stops the watcher. After cancellation it returns normally and the caller still gets an
  // ordinary success, so the watcher has to notice the end of its context by itself.
  void maybeBlock(const std::string& stage, const runtime::Context& ctx) {
    if (stage != blockOn_) return;
    reached.store(true);
    ctx.Done().Wait();
  }
  // Set on the watcher thread and polled on the test's, hence atomic.
  std::atomic<bool> reached{false};

 private:
  std::string blockOn_;
  std::atomic<int> lists_{0};
};

// Blocks through the mappings' maybeBlock, so one stage name and one `reached` flag serve both
// fakes. The default DrivePage has an empty NextMarker, which ends the paging after one call.
class BlockingCloud final : public WatcherCloud {
 public:
  explicit BlockingCloud(std::shared_ptr<BlockingMappings> m) : m_(std::move(m)) {}
  std::pair<std::string, std::string> GetUserInfo() const override { return {"dom", "me"}; }
  clienterror::Result<DrivePage> ListMyDrives(const runtime::Context& ctx, std::int32_t, const std::string&) override {
    m_->maybeBlock("drives", ctx);
    return DrivePage{};
  }
  clienterror::Result<std::map<std::string, SyncRootResult>> BatchGetFile(const runtime::Context& ctx,
                                                                          const std::vector<std::string>&,
                                                                          const std::vector<std::string>&,
                                                                          const std::vector<std::string>&,
                                                                          const std::vector<std::string>&) override {
    m_->maybeBlock("batch", ctx);
    return std::map<std::string, SyncRootResult>{};
  }

 private:
  std::shared_ptr<BlockingMappings> m_;
};

// The parameter names the stage to stop in. "ticker" matches no maybeBlock call: that case stops
// the watcher while it waits for its next period.
class SyncMappingWatcherStopTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SyncMappingWatcherStopTest, StopInEveryStageEndsTheThread) {
  testutil::ScopedLogCapture logs;
  auto clock = std::make_shared<runtime::FakeClock>();
  auto mappings = std::make_shared<BlockingMappings>(GetParam());
  auto w = std::make_unique<SyncMappingWatcher>(runtime::Context::Background(clock), seconds(60),
                                                std::make_shared<BlockingCloud>(mappings), mappings, "/nonexistent",
                                                log::GetDefaultLogger());
  w->Start();
  // In the "cleanup" case the thread hangs in its first listing, before it has a timer to wait
  // for. In the others a pending timer shows that the clean-up is over, and only then is the clock
  // moved by one period to set off a pass.
  if (std::string(GetParam()) != "cleanup") {
    ASSERT_TRUE(clock->WaitForPending(1));
    if (std::string(GetParam()) != "ticker") clock->Advance(seconds(60));
  }
  // Without this wait Stop could come before the thread enters the stage, and the case would test
  // some other moment.
  if (std::string(GetParam()) != "ticker") {
    ASSERT_TRUE(testutil::WaitUntil([&] { return mappings->reached.load(); }));
  }
  w->Stop();
  // Destruction joins the thread; a hang guard far above a stop's time.
  auto gone = std::async(std::launch::async, [w = std::move(w)]() mutable { w.reset(); });
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the watcher thread hangs";
  // Looks the thread up by name and polls, so its entry may take a moment to vanish after the
  // join.
  EXPECT_TRUE(testutil::WaitUntil([] { return testutil::ThreadsNamed("mapping-watcher").empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Stages, SyncMappingWatcherStopTest,
                         ::testing::Values("cleanup", "ticker", "drives", "pass", "batch"));

}  // namespace
}  // namespace sylvane::service
