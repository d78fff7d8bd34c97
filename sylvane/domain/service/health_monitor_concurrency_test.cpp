// A stop of the health monitor in any stage of a check time leaves no
// thread behind, and interrupts from other threads race the check safely.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/healthchecker/health_checker_test_util.h"
#include "sylvane/domain/service/health_monitor.h"
#include "sylvane/domain/service/health_monitor_test_util.h"

namespace sylvane::service {
namespace {

using healthchecker::testdoubles::CheckScript;
using std::chrono::seconds;

constexpr auto kInterval = seconds(259200);

class HealthMonitorStopTest : public ::testing::Test {
 protected:
  void Make() {
    SyncHealthMonitorDeps d;
    d.mappings = mappings_;
    d.drives = drives_;
    d.taskRepo = std::make_shared<healthchecker::testdoubles::MemoryCheckTaskRepo>();
    d.infoRepo = info_;
    d.checkerFactory = factory_;
    d.draw = [](std::uint64_t) { return 0; };
    d.logger = log::GetDefaultLogger();
    monitor_ = SyncHealthMonitorImpl::New(ctx_, d).value();
  }
  // Stops and drops the monitor; its destruction joins every thread it
  // started, under a hang guard far above the time a stop takes.
  void StopAndJoin() {
    monitor_->Stop();
    auto gone = std::async(std::launch::async, [m = std::move(monitor_)]() mutable { m.reset(); });
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a monitor thread hangs";
    EXPECT_TRUE(testutil::WaitUntil([] {
      return testutil::ThreadsNamed("health-monitor").empty() && testutil::ThreadsNamed("hm-timeout").empty();
    }));
  }
  // A hook that signals it was reached, then blocks until its caller's
  // context ends.
  std::function<void(const runtime::Context&)> BlockUntilDone() {
    return [this](const runtime::Context& ctx) {
      reached_.store(true);
      ctx.Done().Wait();
    };
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::shared_ptr<testdoubles::ScriptedMappings> mappings_ = std::make_shared<testdoubles::ScriptedMappings>();
  std::shared_ptr<testdoubles::ScriptedDrives> drives_ = std::make_shared<testdoubles::ScriptedDrives>();
  std::shared_ptr<healthchecker::testdoubles::ScriptedCheckerFactory> factory_ =
      std::make_shared<healthchecker::testdoubles::ScriptedCheckerFactory>();
  std::shared_ptr<testdoubles::MemoryHealthCheckInfoRepo> info_ =
      std::make_shared<testdoubles::MemoryHealthCheckInfoRepo>();
  std::shared_ptr<SyncHealthMonitorImpl> monitor_;
  std::atomic<bool> reached_{false};
};

TEST_F(HealthMonitorStopTest, StopWhileWaitingForTheCheckTime) {
  Make();
  monitor_->Start();
  ASSERT_TRUE(clock_->WaitForPending(1));
  StopAndJoin();
}

TEST_F(HealthMonitorStopTest, StopBeforeStart) {
  Make();
  StopAndJoin();
}

TEST_F(HealthMonitorStopTest, StopWhileListingMappings) {
  mappings_->hook = [block = BlockUntilDone()](const std::string& what, const runtime::Context& ctx) {
    if (what == "ListSyncMapping") block(ctx);
  };
  Make();
  monitor_->Start();
  clock_->Advance(kInterval);
  ASSERT_TRUE(testutil::WaitUntil([&] { return reached_.load(); }));
  StopAndJoin();
}

TEST_F(HealthMonitorStopTest, StopWhileReadingTheQuota) {
  mappings_->Add("A", "Completed");
  drives_->hook = BlockUntilDone();
  Make();
  monitor_->Start();
  clock_->Advance(kInterval);
  ASSERT_TRUE(testutil::WaitUntil([&] { return reached_.load(); }));
  StopAndJoin();
  EXPECT_TRUE(factory_->Built().empty());
  // A read cut short by the stop does not count the mapping as skipped.
  EXPECT_EQ(info_->Row()->SyncMappingsChecked, "[]");
}

TEST_F(HealthMonitorStopTest, StopWhileACheckRuns) {
  mappings_->Add("A", "Completed");
  mappings_->Add("B", "Completed");
  factory_->Script("A", {CheckScript{false, false}});
  Make();
  monitor_->Start();
  clock_->Advance(kInterval);
  ASSERT_TRUE(testutil::WaitUntil([&] { return factory_->Last() && factory_->Last()->Started(); }));
  ASSERT_TRUE(clock_->WaitForPending(1));  // the time-out thread waits too
  StopAndJoin();
  // The stop ends the check time: B is not started after it.
  EXPECT_EQ(factory_->Built(), (std::vector<std::string>{"A"}));
}

TEST_F(HealthMonitorStopTest, InterruptsFromOtherThreadsRaceTheChecks) {
  mappings_->Add("A", "Completed");
  mappings_->Add("B", "Completed");
  factory_->Script("A", {CheckScript{true, false}});
  factory_->Script("B", {CheckScript{false, true}});
  Make();
  monitor_->Start();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      monitor_->InterruptCheck("A");
      monitor_->InterruptCheck("B");
      std::this_thread::yield();
    }
  });
  auto armed = [&] {
    auto m = logs_.sink().Messages();
    return std::count(m.begin(), m.end(), "NextHealthCheckTime");
  };
  for (int i = 0; i < 5; ++i) {
    const auto before = armed();
    clock_->Advance(kInterval);
    // A runs until interrupted, so every check time ends.
    ASSERT_TRUE(testutil::WaitUntil([&] { return armed() > before; }));
  }
  EXPECT_GE(factory_->Built().size(), 5u);
  done.store(true);
  interrupter.join();
  StopAndJoin();
}

}  // namespace
}  // namespace sylvane::service
