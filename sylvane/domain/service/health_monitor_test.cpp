/*
 * Runs the monitor on a fake clock against scripted mappings, drives, checkers and an in-memory
 * check-info row, and checks when checks run, which mappings they take and what is stored
 * afterwards. A test prepares the doubles, builds the monitor with Make, starts it and moves the
 * clock to the armed time. The work then happens on the monitor thread, so a test waits for the
 * "NextHealthCheckTime" log line, which marks the end of a check time, before it reads results.
 * Doubles must be replaced or scripted before Make, because the monitor takes its pointers there.
 */
#include "sylvane/domain/service/health_monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/healthchecker/health_checker_test_util.h"
#include "sylvane/domain/service/health_monitor_test_util.h"

namespace sylvane::service {
namespace {

using healthchecker::testdoubles::CheckScript;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Equals the default minimum interval. No test sets timings, so with k_ at 0 each regular check
// time is armed exactly this far ahead.
constexpr auto kMinInterval = seconds(259200);
// The first flag is the unhealthy verdict, the second says whether the check ends by itself; with
// the second false it runs until it is stopped.
const CheckScript kHealthy{false, true};
const CheckScript kUnhealthy{true, true};
const CheckScript kRunsOn{false, false};

class HealthMonitorTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, when the monitor thread may still be busy. Dropping the
  // monitor joins that thread while the doubles it uses still exist. The pointer is null when Make
  // failed or a test has already reset it.
  void TearDown() override {
    if (monitor_) monitor_->Stop();
    monitor_.reset();
  }

  // Returns an error that tests as true on failure, hence the ASSERT_FALSE(Make()) in the tests.
  // On failure monitor_ is left as it was.
  clienterror::Error Make() {
    SyncHealthMonitorDeps d;
    d.mappings = mappings_;
    d.drives = drives_;
    d.taskRepo = tasks_;
    d.infoRepo = info_;
    d.checkerFactory = factory_;
    // Capped at n - 1 to keep the draw inside [0, n). The lock is needed because the constructor
    // draws on the test's thread and later draws come from the monitor thread; k_ is written
    // without it, so set k_ before Make.
    d.draw = [this](std::uint64_t n) {
      std::lock_guard l(drawMu_);
      draws_.push_back(n);
      return std::min<std::uint64_t>(k_, n - 1);
    };
    d.logger = log::GetDefaultLogger();
    auto m = SyncHealthMonitorImpl::New(ctx_, d);
    if (!m) return m.error();
    monitor_ = *m;
    return {};
  }
  std::size_t Count(const std::string& message) {
    auto m = logs_.sink().Messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  // Advances by `d`, which must reach the armed check time, and waits until
  // that check time has ended (the next one is armed).
  void CheckTimeAfter(runtime::Duration d) {
    // Counted before the clock moves: the monitor may log the new line before Advance returns, and
    // a later count would include it and wait for one that never comes.
    const auto armed = Count("NextHealthCheckTime");
    clock_->Advance(d);
    ASSERT_TRUE(testutil::WaitUntil([&] { return Count("NextHealthCheckTime") > armed; }));
  }
  // The delay armed now, found by advancing to one second before it (no
  // check may start) and then to it.
  void ExpectCheckAfter(runtime::Duration d) {
    const int lists = mappings_->Lists();
    clock_->Advance(d - seconds(1));
    // Nothing is waited for here, so the timer still pending is the firm sign that it has not
    // fired; an unchanged list count alone could just mean a slow thread. For d = 259207 s this is
    // the state at 259206 s.
    EXPECT_EQ(clock_->PendingTimers(), 1u);
    EXPECT_EQ(mappings_->Lists(), lists);
    CheckTimeAfter(seconds(1));
    EXPECT_EQ(mappings_->Lists(), lists + 1);
  }
  // The stored text, as a restart would read it; CheckedForTest shows the set in memory instead.
  std::string CheckedText() { return info_->Row()->SyncMappingsChecked; }
  std::string UnhealthyText() { return info_->Row()->UnhealthyMappings; }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  std::shared_ptr<testdoubles::MemoryHealthCheckInfoRepo> info_ =
      std::make_shared<testdoubles::MemoryHealthCheckInfoRepo>();
  std::shared_ptr<testdoubles::ScriptedMappings> mappings_ = std::make_shared<testdoubles::ScriptedMappings>();
  std::shared_ptr<testdoubles::ScriptedDrives> drives_ = std::make_shared<testdoubles::ScriptedDrives>();
  std::shared_ptr<healthchecker::testdoubles::MemoryCheckTaskRepo> tasks_ =
      std::make_shared<healthchecker::testdoubles::MemoryCheckTaskRepo>();
  std::shared_ptr<healthchecker::testdoubles::ScriptedCheckerFactory> factory_ =
      std::make_shared<healthchecker::testdoubles::ScriptedCheckerFactory>();
  std::mutex drawMu_;
  std::vector<std::uint64_t> draws_;
  std::uint64_t k_ = 0;
  // Declared last so that it is destroyed first, before the mutex and values its draw callback
  // reaches through the fixture.
  std::shared_ptr<SyncHealthMonitorImpl> monitor_;
};

TEST(HealthMonitorTimingTest, DrawsAndDefaults) {
  std::vector<std::uint64_t> asked;
  auto fixed = [&](std::uint64_t k) {
    // k is copied because the returned function outlives the call that made it; asked is shared so
    // that the test sees every n.
    return [&asked, k](std::uint64_t n) {
      asked.push_back(n);
      return std::min(k, n - 1);
    };
  };
  EXPECT_EQ(RandomDurationBetween(seconds(3600), seconds(18000), fixed(0)), seconds(3600));
  // The span is 14400 s, so the draw is capped at 14399 and 3600 + 14399 = 17999: the maximum
  // itself is never reached.
  EXPECT_EQ(RandomDurationBetween(seconds(3600), seconds(18000), fixed(UINT64_MAX)), seconds(17999));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{14400, 14400}));
  // Fractions of a second do not count; a span under a second still draws.
  asked.clear();
  EXPECT_EQ(RandomDurationBetween(seconds(10), seconds(12) + nanoseconds(999'999'999), fixed(5)), seconds(11));
  EXPECT_EQ(RandomDurationBetween(seconds(10), seconds(10) + nanoseconds(5), fixed(5)), seconds(10));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{2, 1}));

  const auto d = NormalizedTimings({});
  EXPECT_EQ(d.MinCheckInterval, seconds(259200));
  EXPECT_EQ(d.MaxCheckInterval, seconds(432000));
  EXPECT_EQ(d.MinFirstCheckDelay, seconds(3600));
  EXPECT_EQ(d.MaxFirstCheckDelay, seconds(18000));
  // Covers a maximum equal to its minimum and one below it; both become three times the minimum, 3
  // * 100 and 3 * 10.
  const auto low = NormalizedTimings({seconds(100), seconds(100), seconds(10), seconds(5)});
  EXPECT_EQ(low.MaxCheckInterval, seconds(300));
  EXPECT_EQ(low.MaxFirstCheckDelay, seconds(30));

  // The system draw stays in range.
  auto draw = SystemUniformDraw();
  for (int i = 0; i < 100; ++i) EXPECT_LT(draw(7), 7u);
}

TEST_F(HealthMonitorTest, FirstStartStoresTheNextCheckTimeAndArmsForIt) {
  k_ = 7;
  const auto start = clock_->Now();
  ASSERT_FALSE(Make());
  EXPECT_EQ(info_->Inserts(), 1);
  // Checked before Start, since construction alone writes the row: 259200 + 7 s after the start.
  EXPECT_EQ(info_->Row()->NextCheckTime.ToSys(), start + kMinInterval + seconds(7));
  monitor_->Start();
  ExpectCheckAfter(kMinInterval + seconds(7));
  const auto row = *info_->Row();
  EXPECT_EQ(row.LastCheckTime.ToSys(), start + kMinInterval + seconds(7));
  // The fake clock stands still during the check, so its end is also 259207 s and the next time
  // falls at 518414 s.
  EXPECT_EQ(row.NextCheckTime.ToSys(), start + 2 * (kMinInterval + seconds(7)));
  // The next check time is counted from the end of this one.
  ExpectCheckAfter(kMinInterval + seconds(7));
}

TEST_F(HealthMonitorTest, RestartArmsTheStoredTimeOrASoonFirstCheck) {
  struct Case {
    const char* name;
    runtime::Duration storedIn;  // from now
    runtime::Duration expected;  // with k = 5
  };
  // With k = 5 a soon first check comes after 3600 + 5 s. It replaces a stored time less than 3600
  // s ahead; from exactly 3600 s on the stored time is kept and nothing is added.
  const std::vector<Case> cases = {
      {"overdue", -hours(30), seconds(3605)},
      {"closeAhead", seconds(3599), seconds(3605)},
      {"exactlyTheMinimumAhead", seconds(3600), seconds(3600)},
      {"daysAhead", hours(50), hours(50)},
  };
  k_ = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entity::HealthCheckInfo row;
    const auto stored = runtime::Time::FromSys(clock_->Now() + c.storedIn);
    row.NextCheckTime = stored;
    info_->Put(row);
    ASSERT_FALSE(Make());
    EXPECT_EQ(info_->Inserts(), 0);
    monitor_->Start();
    clock_->Advance(c.expected - seconds(1));
    // The drawn first delay is not stored; the stored time stays till the check.
    EXPECT_TRUE(info_->Row()->NextCheckTime.Equal(stored));
    const int lists = mappings_->Lists();
    EXPECT_EQ(clock_->PendingTimers(), 1u);
    CheckTimeAfter(seconds(1));
    EXPECT_EQ(mappings_->Lists(), lists + 1);
    monitor_->Stop();
    // The cases share one clock, so this monitor must be gone before the next case expects a
    // single pending timer.
    monitor_.reset();
  }
}

TEST_F(HealthMonitorTest, LeftOverMappingIsCheckedBeforeANewTurn) {
  mappings_->Add("A", "Completed");
  mappings_->Add("B", "Completed");
  entity::HealthCheckInfo row;
  row.NextCheckTime = runtime::Time::FromSys(clock_->Now() + hours(10));
  // "gone" names no existing mapping. It must neither be checked nor stay in the set, which is why
  // only A and B are expected below.
  row.SetSyncMappingsChecked(std::vector<std::string>{"A", "gone"});
  info_->Put(row);
  ASSERT_FALSE(Make());
  monitor_->Start();
  CheckTimeAfter(hours(10));
  EXPECT_EQ(factory_->Built(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(Count("NewHealthCheckTurn"), 0u);
  EXPECT_EQ(monitor_->CheckedForTest(), (std::set<std::string>{"A", "B"}));
  CheckTimeAfter(kMinInterval);
  EXPECT_EQ(Count("NewHealthCheckTurn"), 1u);
  EXPECT_EQ(factory_->Built(), (std::vector<std::string>{"B", "A", "B"}));
}

// With no mappings none is ever left over from the turn before, so each check time opens a new
// one.
TEST_F(HealthMonitorTest, WithoutMappingsEveryCheckTimeStartsATurn) {
  ASSERT_FALSE(Make());
  monitor_->Start();
  CheckTimeAfter(kMinInterval);
  CheckTimeAfter(kMinInterval);
  EXPECT_EQ(Count("NewHealthCheckTurn"), 2u);
  EXPECT_TRUE(factory_->Built().empty());
  EXPECT_EQ(CheckedText(), "[]");
}

TEST_F(HealthMonitorTest, BusyEngineOrFullDriveSkipsTheCheckForThisTurn) {
  struct Case {
    const char* name;
    std::string state;
    clienterror::Result<DriveQuota> quota;
    bool checked;  // a checker ran
  };
  // A drive has room when total minus used is at least 10485760: 10485759 bytes free skips the
  // check, 10485760 allows it. Only -1 means unlimited; a total of 0 counts as full. A failed
  // quota read also skips.
  const std::vector<Case> cases = {
      {"idleUnlimited", "Completed", DriveQuota{-1, 1'000'000'000}, true},
      {"syncing", "Sync", DriveQuota{-1, 0}, false},
      {"paused", "Paused", DriveQuota{-1, 0}, false},
      {"justUnderTheMargin", "Completed", DriveQuota{20'000'000, 20'000'000 - 10485759}, false},
      {"exactlyTheMargin", "Completed", DriveQuota{20'000'000, 20'000'000 - 10485760}, true},
      {"overQuota", "Completed", DriveQuota{100, 200}, false},
      {"noTotalGiven", "Completed", DriveQuota{0, 0}, false},
      {"driveUnreadable", "Completed", std::unexpected(clienterror::Plain("drive down")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh doubles keep one case's built checkers and stored row out of the next; the previous
    // monitor has been dropped by then.
    mappings_ = std::make_shared<testdoubles::ScriptedMappings>();
    factory_ = std::make_shared<healthchecker::testdoubles::ScriptedCheckerFactory>();
    info_ = std::make_shared<testdoubles::MemoryHealthCheckInfoRepo>();
    mappings_->Add("A", c.state);
    drives_->Set("d-A", c.quota);
    ASSERT_FALSE(Make());
    monitor_->Start();
    CheckTimeAfter(kMinInterval);
    EXPECT_EQ(factory_->Built().size(), c.checked ? 1u : 0u);
    // Skipped or checked, the mapping is done for this turn.
    EXPECT_EQ(monitor_->CheckedForTest(), (std::set<std::string>{"A"}));
    EXPECT_EQ(CheckedText(), "[\"A\"]");
    monitor_->Stop();
    monitor_.reset();
  }
}

TEST_F(HealthMonitorTest, SecondUnhealthyVerdictInARowRepairs) {
  struct Case {
    const char* name;
    std::vector<CheckScript> verdicts;
    bool clearFails;
    std::vector<std::string> engineCalls;
    std::string countsAfter;
  };
  // Repair needs a count above 1. Two unhealthy verdicts raise it to 2, and a successful repair
  // removes it; a healthy verdict in between also removes it, so the third verdict counts 1 again.
  // With a failing clear, the second and third verdicts each pause and clear, Resume is never
  // reached, and the count ends at 3.
  const std::vector<Case> cases = {
      {"healthy", {kHealthy}, false, {}, "{}"},
      {"unhealthyOnce", {kUnhealthy}, false, {}, "{\"A\":1}"},
      {"unhealthyTwice", {kUnhealthy, kUnhealthy}, false, {"Pause", "ClearData", "Resume"}, "{}"},
      {"healthyBetween", {kUnhealthy, kHealthy, kUnhealthy}, false, {}, "{\"A\":1}"},
      // A failed clear leaves the engine paused and the count, so the next
      // unhealthy verdict repairs again.
      {"clearFails",
       {kUnhealthy, kUnhealthy, kUnhealthy},
       true,
       {"Pause", "ClearData", "Pause", "ClearData"},
       "{\"A\":3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mappings_ = std::make_shared<testdoubles::ScriptedMappings>();
    factory_ = std::make_shared<healthchecker::testdoubles::ScriptedCheckerFactory>();
    info_ = std::make_shared<testdoubles::MemoryHealthCheckInfoRepo>();
    mappings_->Add("A", "Completed");
    factory_->Script("A", c.verdicts);
    auto engine = mappings_->Engine("A");
    if (c.clearFails) engine->FailClear(clienterror::Plain("disk full"));
    ASSERT_FALSE(Make());
    // The engine's pause and resume raise state changes that interrupt: on
    // the monitor's own thread, with no check running.
    engine->onCall = [m = monitor_.get()](const std::string&) { m->InterruptCheck("A"); };
    monitor_->Start();
    for (std::size_t i = 0; i < c.verdicts.size(); ++i) CheckTimeAfter(kMinInterval);
    EXPECT_EQ(engine->Calls(), c.engineCalls);
    EXPECT_EQ(UnhealthyText(), c.countsAfter);
    monitor_->Stop();
    monitor_.reset();
  }
}

TEST_F(HealthMonitorTest, StateChangeOfTheCheckedMappingInterruptsIt) {
  mappings_->Add("A", "Completed");
  mappings_->Add("B", "Completed");
  factory_->Script("A", {kRunsOn, kHealthy});
  factory_->Script("B", {kUnhealthy});
  // A's earlier unhealthy verdict must survive the interrupt.
  entity::HealthCheckInfo row;
  row.NextCheckTime = runtime::Time::FromSys(clock_->Now() + hours(10));
  row.SetUnhealthyMappings(std::map<std::string, std::uint8_t>{{"A", 1}});
  info_->Put(row);
  ASSERT_FALSE(Make());
  monitor_->Start();
  // CheckTimeAfter would not do here: A runs until interrupted, so the check time cannot end
  // before the test acts.
  clock_->Advance(hours(10));
  ASSERT_TRUE(testutil::WaitUntil([&] { return factory_->Last() && factory_->Last()->Started(); }));
  // Kept now, because Last() moves on to B's checker once A is interrupted.
  auto checker = factory_->Last();
  monitor_->InterruptCheck("B");  // another mapping's engine: no effect
  EXPECT_EQ(checker->Stops(), 0);
  monitor_->InterruptCheck("A");
  EXPECT_EQ(checker->Stops(), 1);
  // The first such line comes from arming in Make, so the second marks the end of this check time.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("NextHealthCheckTime") >= 2; }));
  EXPECT_EQ(Count("InterruptHealthCheck"), 1u);
  EXPECT_EQ(Count("DoCheckInterrupted"), 1u);
  // The interrupt ends only A's check. B is still checked in the same check time, and A stays out
  // of the checked set.
  EXPECT_EQ(monitor_->CheckedForTest(), (std::set<std::string>{"B"}));
  EXPECT_EQ(monitor_->UnhealthyForTest(), (std::map<std::string, std::uint8_t>{{"A", 1}, {"B", 1}}));
  // The next check time takes A up again, still in the same turn.
  CheckTimeAfter(kMinInterval);
  EXPECT_EQ(Count("NewHealthCheckTurn"), 0u);
  EXPECT_EQ(factory_->Built(), (std::vector<std::string>{"A", "B", "A"}));
  // A's healthy second run removes its count; B was already checked in this turn, so its count
  // stays.
  EXPECT_EQ(monitor_->UnhealthyForTest(), (std::map<std::string, std::uint8_t>{{"B", 1}}));
}

TEST_F(HealthMonitorTest, CheckStillRunningAfterFiveMinutesIsCutOff) {
  mappings_->Add("A", "Completed");
  factory_->Script("A", {kRunsOn});
  ASSERT_FALSE(Make());
  monitor_->Start();
  clock_->Advance(kMinInterval);
  ASSERT_TRUE(testutil::WaitUntil([&] { return factory_->Last() && factory_->Last()->Started(); }));
  // The check timer has fired and is not armed again yet, so the one pending timer is the
  // time-out's. Advancing before it exists would make the 300 s start too late.
  ASSERT_TRUE(clock_->WaitForPending(1));  // the time-out
  clock_->Advance(kHealthCheckTimeout - nanoseconds(1));
  EXPECT_EQ(factory_->Last()->Stops(), 0);
  clock_->Advance(nanoseconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("NextHealthCheckTime") >= 2; }));
  const auto m = logs_.sink().Messages();
  auto at = [&](const char* what) { return std::find(m.begin(), m.end(), what) - m.begin(); };
  EXPECT_LT(at("DoCheckTimeout"), at("InterruptHealthCheck"));
  EXPECT_LT(at("InterruptHealthCheck"), at("DoCheckInterrupted"));
  // A check that is cut off does not count as done, so the mapping remains due in this turn.
  EXPECT_TRUE(monitor_->CheckedForTest().empty());
}

TEST_F(HealthMonitorTest, MappingWithoutEngineWaitsForTheNextCheckTime) {
  mappings_->Add("A", "Completed");
  mappings_->DropEngine("A");
  ASSERT_FALSE(Make());
  monitor_->Start();
  CheckTimeAfter(kMinInterval);
  EXPECT_EQ(Count("GetSyncEngineFailed"), 1u);
  // Unlike a busy engine or a full drive, a missing engine does not mark the mapping as checked.
  EXPECT_TRUE(monitor_->CheckedForTest().empty());
}

TEST_F(HealthMonitorTest, UnreadableRowFailsConstructionAndStoreFailuresOnlyLog) {
  info_->FailReads(clienterror::Plain("disk I/O error"));
  EXPECT_TRUE(Make());
  EXPECT_EQ(Count("InitSyncHealthMonitorErr"), 1u);

  info_ = std::make_shared<testdoubles::MemoryHealthCheckInfoRepo>();
  mappings_->Add("A", "Completed");
  factory_->Script("A", {kUnhealthy});
  ASSERT_FALSE(Make());
  // Set after Make, so construction succeeds and only the monitor thread's later writes fail.
  info_->FailUpdates(clienterror::Plain("readonly"));
  monitor_->Start();
  CheckTimeAfter(kMinInterval);
  // Progress may be saved more than once in a check time, while the last and next check times are
  // each written once.
  EXPECT_GE(Count("UpdateCheckedProgressErr"), 1u);
  EXPECT_EQ(Count("UpdateLastCheckTimeErr"), 1u);
  EXPECT_EQ(Count("UpdateNextCheckTimeErr"), 1u);
  // The in-memory state and the timer go on.
  EXPECT_EQ(monitor_->UnhealthyForTest(), (std::map<std::string, std::uint8_t>{{"A", 1}}));
  // Passes only if the timer was armed again although storing the next check time failed.
  CheckTimeAfter(kMinInterval);
}

}  // namespace
}  // namespace sylvane::service
