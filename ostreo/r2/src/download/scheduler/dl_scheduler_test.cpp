/*
 * Drives the shared scheduler logic through a NormalDLScheduler and checks it against a fake
 * manager. Each test sets the manager's fields, sends events or calls a rule directly, then reads
 * the recorded stops and creations or the collected statistics. Options are read when a scheduler
 * is made, so they must be set before make(), whereas the other fields can change between calls.
 */
#include "ostreo/r2/src/download/scheduler/dl_scheduler.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "ostreo/r2/src/download/scheduler/dl_param_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_task_listener.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora {
namespace {

using schedtest::FakeManager;
using schedtest::FakeTask;

// The manager-side faces are interfaces only; the manager implements them.
static_assert(std::is_abstract_v<DLInfoProvider> && std::is_abstract_v<DLStrategyHandler> &&
              std::is_abstract_v<dl::DLTaskListener> && std::is_abstract_v<DLParamProvider>);

// One fake plays both provider and handler, so a test can set the state the scheduler reads and
// see the requests it makes on the same object. make() uses whatever manager the fixture holds at
// that moment.
struct SchedulerBaseFixture : ::testing::Test {
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<NormalDLScheduler> make() { return std::make_shared<NormalDLScheduler>(manager, manager); }
};

TEST_F(SchedulerBaseFixture, TaskErrorStopsTheTaskAndPlansNothing) {
    auto scheduler = make();
    auto task = manager->addTask(0, 99999);
    task->error = 500;
    scheduler->onDLEvent(DLEventTaskError, task, 0);
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].task, task);
    EXPECT_FALSE(manager->stops[0].reuse);
    // No creation may follow, because the error path returns before the planning step.
    EXPECT_TRUE(manager->creates.empty());
}

TEST_F(SchedulerBaseFixture, TaskFinishStopsTheTaskThenPlans) {
    auto scheduler = make();
    auto task = manager->addTask(0, 99999);
    // With bytes 0 to 99999 cached, the first hole begins at 100000, which is the start expected
    // of the first creation below.
    manager->addCached(0, 99999);
    scheduler->onDLEvent(DLEventTaskFinish, task, 0);
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].task, task);
    EXPECT_FALSE(manager->creates.empty());
    EXPECT_EQ(manager->creates[0].start, 100000);
}

TEST_F(SchedulerBaseFixture, GateClosedOnlyCountsWhileBuffering) {
    struct Case {
        bool complete;
        bool paused;
        bool pausedByError;
    };
    for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
        // A new manager for each case keeps flags and recorded requests from leaking into the next
        // one. It has to be replaced before make(), which hands the current pointer to the
        // scheduler.
        manager = std::make_shared<FakeManager>();
        auto scheduler = make();
        manager->fileCacheCompleted = c.complete;
        manager->paused = c.paused;
        manager->schedulePausedByError = c.pausedByError;
        manager->buffering = true;
        // A null task is fine for these two events, since the task is needed just for the error
        // and finish steps. Two refused events while buffering give the count of 2 checked below.
        scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
        scheduler->onDLEvent(DLEventSeek, nullptr, 0);
        EXPECT_TRUE(manager->creates.empty());
        VeloraStat stat(0);
        scheduler->onCollectStat(&stat);
        StatMap values;
        stat.getStat(values);
        EXPECT_EQ(values["an_dl_srnac"], "2");
        // The key must be absent rather than "0": a closed gate skips the branch that counts
        // passes without a task, and zero counters are not reported.
        EXPECT_EQ(values.count("an_dl_srntc"), 0u);
    }
}

// A limit of 10000 in the table is the detector's default showing through. The row with "0" and
// "7000" pins down that a non-empty instance value hides the global one even when it is rejected,
// and "abc" reads as 0 and is rejected likewise.
TEST_F(SchedulerBaseFixture, ConnectLimitOption) {
    struct Case {
        const char* instance;
        const char* global;
        int32_t limit;
    };
    const Case cases[] = {
        {"", "", 10000}, {"2500", "7000", 2500}, {"", "7000", 7000}, {"0", "7000", 10000}, {"abc", "", 10000},
    };
    for (const auto& c : cases) {
        manager->options["rw.instance.bad_conn_time_ms_threshold"] = c.instance;
        manager->options["rw.global.bad_conn_time_ms_threshold"] = c.global;
        // A new scheduler per row is essential, as the option is looked up in the constructor
        // alone.
        EXPECT_EQ(make()->badTaskDetector().defaultConnectTimeLimitMs(), c.limit) << c.instance << "|" << c.global;
    }
}

TEST_F(SchedulerBaseFixture, WaitForTaskToFinishRules) {
    struct Case {
        const char* name;
        int32_t reusable;
        int32_t reuseCount;
        bool memoryMode;
        int64_t remaining;
        int64_t speed;
        int32_t avgConnectMs;
        bool wait;
    };
    // Each refused row breaks one rule and satisfies the others, so a failure points to a single
    // check. "over two seconds" needs 3000 ms, and its 9000 ms connect average keeps the 70 % rule
    // (6300 ms) from being the one that refuses. "above 70 % of a connect" needs 710 ms, well
    // under the two-second cap.
    const Case cases[] = {
        {"exactly 1 MiB", 1, 1, false, 1048576, 1048576, 2000, true},
        {"one byte over", 1, 1, false, 1048577, 1048576, 2000, false},
        {"not reusable", 0, 1, false, 1000, 100000, 2000, false},
        {"never reused", 1, 0, false, 1000, 100000, 2000, false},
        {"memory mode", 1, 1, true, 1000, 100000, 2000, false},
        {"nothing left", 1, 1, false, 0, 100000, 2000, false},
        {"no speed", 1, 1, false, 1000, 0, 2000, false},
        {"over two seconds", 1, 1, false, 300000, 100000, 9000, false},
        {"no connect average", 1, 1, false, 1000, 100000, 0, false},
        {"above 70 % of a connect", 1, 1, false, 71000, 100000, 1000, false},
        // 0.7 in single precision is a little below 0.7: 700 ms of 1000 is too much.
        {"exactly 70 % of a connect", 1, 1, false, 70000, 100000, 1000, false},
        {"under 70 % of a connect", 1, 1, false, 69900, 100000, 1000, true},
    };
    // One scheduler serves all rows because the rule reads the task and the manager afresh on each
    // call and keeps no result.
    auto scheduler = make();
    for (const auto& c : cases) {
        auto task = std::make_shared<FakeTask>(0, -1);
        task->reusable = c.reusable;
        task->remaining = c.remaining;
        task->speed = c.speed;
        manager->reuseConnectCount = c.reuseCount;
        manager->memoryMode = c.memoryMode;
        manager->avgConnectMs = c.avgConnectMs;
        EXPECT_EQ(scheduler->shouldWaitDownloadCompleted(task), c.wait) << c.name;
    }
}

TEST_F(SchedulerBaseFixture, CountersGoToStatisticsKeys) {
    auto scheduler = make();
    manager->buffering = true;
    manager->pausedCacheFullMobile = true;
    manager->configMaxTaskCount = 1;
    manager->refuseCreate = true;  // nothing starts, so the player waits with no task
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    VeloraStat stat(0);
    scheduler->onCollectStat(&stat);
    // A null target must be accepted without effect; the values checked below come from the first
    // call.
    scheduler->onCollectStat(nullptr);
    StatMap values;
    stat.getStat(values);
    EXPECT_EQ(values["an_dl_srntc"], "1");
    EXPECT_EQ(values["an_dl_rtwbc"], "1");
    EXPECT_EQ(manager->resumeCacheFullMobile, 1);
    EXPECT_EQ(manager->resumeBufferLimit, 1);
}

}  // namespace
}  // namespace velora
