#include "ostreo/r2/src/download/task/dl_task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/task/dl_task_pool_impl.h"
#include "ostreo/turbo/test_support.h"

namespace dl_task_pool_test {

constexpr int64_t kSecondUs = 1000000;

// Stands in for a range task: the figures the pool reads are plain fields.
class PoolTaskStandIn {
public:
    std::string getUrl() const { return url; }
    int64_t getLastProcessedByte() const { return lastProcessedByte; }
    int64_t getContinueReadToleranceWhenReschedule() const { return tolerance; }
    int64_t readEndPosition() const { return endPosition; }
    int64_t readStartPosition() const { return 0; }
    int32_t getErrorCode() const { return errorCode; }
    int32_t getTaskId() const { return 1; }
    int64_t getRemainingNetworkBytes() const { return remainingBytes; }
    void notifyReused() { reused += 1; }
    void pause(bool paused, velora::DLTaskPauseReason reason) {
        pausedFlag = paused;
        pauseReason = reason;
    }
    void stop() { stopped.fetch_add(1); }

    std::string url = "http://origin/v.mp4";
    // Together with the tolerance below, this puts the reach at 9,999 + 10,240 = byte 20,239.
    int64_t lastProcessedByte = 9999;
    int64_t tolerance = 10240;
    // Negative is an open end, which passes the pool's end check for every start.
    int64_t endPosition = -1;
    int32_t errorCode = 0;
    int64_t remainingBytes = 0;
    int reused = 0;
    bool pausedFlag = false;
    // Starts at a reason that recycle does not pass, so a check for None proves that recycle set
    // it.
    velora::DLTaskPauseReason pauseReason = velora::kDLTaskPauseReasonControl;
    // Atomic because the keep-time timer stops tasks on the pool's queue while the test reads the
    // count.
    std::atomic<int> stopped{0};
};

using StandInPool = dl::BasicDLTaskPool<PoolTaskStandIn>;

struct PoolFixture {
    // Declared before the pool, whose initializer hands this clock to the looper.
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    StandInPool pool{turbo::Looper::create("pool_test", 0, clock)};
};

struct ObtainCase {
    const char* name;
    std::string askedUrl;
    int64_t rangeStart;
    int64_t taskEnd;
    int32_t taskError;
    bool found;
};

TEST(DLTaskPoolTest, ObtainHandsOutOnlyATaskThatCanReadOnToTheStart) {
    // The task stands at byte 9,999 with a tolerance of 10,240 and was
    // redirected to "http://edge/v.mp4".
    const std::vector<ObtainCase> cases = {
        {"within tolerance", "http://edge/v.mp4", 20000, -1, 0, true},
        {"at the processed byte", "http://edge/v.mp4", 9999, -1, 0, true},
        {"beyond tolerance", "http://edge/v.mp4", 20300, -1, 0, false},
        {"behind the task", "http://edge/v.mp4", 9000, -1, 0, false},
        {"origin URL after a redirect", "http://origin/v.mp4", 20000, -1, 0, false},
        {"start after the task's end", "http://edge/v.mp4", 60000, 50000, 0, false},
        {"start at the task's end", "http://edge/v.mp4", 12000, 12000, 0, true},
        {"task with an error", "http://edge/v.mp4", 20000, -1, velora::status::kDLTaskErrorTooManyRedirects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool for each case, since a rejected task stays parked and would be met by the
        // next case.
        PoolFixture f;
        auto task = std::make_shared<PoolTaskStandIn>();
        task->url = "http://edge/v.mp4";
        task->endPosition = c.taskEnd;
        task->errorCode = c.taskError;
        f.pool.recycle(task);
        EXPECT_TRUE(task->pausedFlag);
        EXPECT_EQ(task->pauseReason, velora::kDLTaskPauseReasonNone);

        // The range end plays no part in the match; the expected result depends on the URL, the
        // start and the task's state.
        auto got = f.pool.obtain(c.askedUrl, c.rangeStart, c.rangeStart + 1000);
        EXPECT_EQ(got != nullptr, c.found);
        EXPECT_EQ(task->reused, c.found ? 1 : 0);
        EXPECT_EQ(f.pool.parkedCount(), c.found ? 0u : 1u);
        // Neither a hit nor a miss stops the task: a hit passes it to the caller, a miss leaves it
        // waiting.
        EXPECT_EQ(task->stopped.load(), 0);
    }
}

TEST(DLTaskPoolTest, ObtainTakesTheOldestFittingTask) {
    PoolFixture f;
    auto older = std::make_shared<PoolTaskStandIn>();
    auto newer = std::make_shared<PoolTaskStandIn>();
    f.pool.recycle(older);
    f.clock->advanceUs(kSecondUs);
    f.pool.recycle(newer);
    // Byte 10,000 is within reach of both tasks, so parking time alone decides. Each hit removes
    // its task, which is why the third call comes back empty.
    EXPECT_EQ(f.pool.obtain(older->url, 10000, -1), older);
    EXPECT_EQ(f.pool.obtain(older->url, 10000, -1), newer);
    EXPECT_EQ(f.pool.obtain(older->url, 10000, -1), nullptr);
}

TEST(DLTaskPoolTest, AThirdRecycleStopsTheOldestSoTwoRemain) {
    PoolFixture f;
    std::vector<std::shared_ptr<PoolTaskStandIn>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(std::make_shared<PoolTaskStandIn>());
        // Only the first task has bytes left, so the waste count tells whether the right one was
        // stopped.
        tasks.back()->remainingBytes = i == 0 ? 4096 : 0;
        // The third call finds two parked, stops the first to get down to one, then parks its own.
        f.pool.recycle(tasks.back());
        f.clock->advanceUs(kSecondUs);
    }
    EXPECT_EQ(f.pool.parkedCount(), 2u);
    EXPECT_EQ(tasks[0]->stopped.load(), 1);
    EXPECT_EQ(tasks[1]->stopped.load(), 0);
    EXPECT_EQ(tasks[2]->stopped.load(), 0);
    EXPECT_EQ(f.pool.wastedTaskCount(), 1) << "the oldest still had bytes to fetch";
}

TEST(DLTaskPoolTest, TasksParkedInTheSameMicrosecondAreAllKeptAndAllStopped) {
    PoolFixture f;  // the clock does not move between the recycles
    auto a = std::make_shared<PoolTaskStandIn>();
    auto b = std::make_shared<PoolTaskStandIn>();
    auto c = std::make_shared<PoolTaskStandIn>();
    // All three keys carry the same time, so the sequence number alone keeps them apart and in
    // order.
    f.pool.recycle(a);
    f.pool.recycle(b);
    EXPECT_EQ(f.pool.parkedCount(), 2u);
    f.pool.recycle(c);
    EXPECT_EQ(f.pool.parkedCount(), 2u);
    EXPECT_EQ(a->stopped.load(), 1) << "the first one parked is the oldest";
    EXPECT_EQ(b->stopped.load(), 0);

    f.pool.stop();
    EXPECT_EQ(f.pool.parkedCount(), 0u);
    // A count of exactly one for the first task also shows that a task stopped on the third
    // recycle is no longer in the map when the pool stops.
    for (const auto& task : {a, b, c}) EXPECT_EQ(task->stopped.load(), 1);
}

TEST(DLTaskPoolTest, KeepTimerStopsEachTaskAfterSixtySecondsAndReArms) {
    PoolFixture f;
    auto first = std::make_shared<PoolTaskStandIn>();
    auto second = std::make_shared<PoolTaskStandIn>();
    f.pool.recycle(first);
    f.clock->advanceUs(30 * kSecondUs);
    // Only one task is parked at this point, so nothing is stopped. The timer is armed again for
    // the first task, with 30 s left.
    f.pool.recycle(second);

    f.clock->advanceUs(29 * kSecondUs);  // the first has waited 59 s
    ASSERT_TRUE(f.clock->waitForPending(1));
    EXPECT_EQ(first->stopped.load(), 0);

    // Exactly 60 s for the first task: the limit itself is already due. The second has waited 30
    // s, so the timer's run arms another 30 s for it.
    f.clock->advanceUs(kSecondUs);
    ASSERT_TRUE(f.clock->waitForPending(1));
    EXPECT_EQ(first->stopped.load(), 1);
    EXPECT_EQ(second->stopped.load(), 0);
    EXPECT_EQ(f.pool.parkedCount(), 1u);

    f.clock->advanceUs(29 * kSecondUs);
    ASSERT_TRUE(f.clock->waitForPending(1));
    EXPECT_EQ(second->stopped.load(), 0);
    // The second task now reaches its own 60 s, through the timer armed by the first one's expiry.
    f.clock->advanceUs(kSecondUs);
    ASSERT_TRUE(f.clock->waitForPending(1));
    EXPECT_EQ(second->stopped.load(), 1);
    EXPECT_EQ(f.pool.parkedCount(), 0u);
}

TEST(DLTaskPoolTest, StoppedPoolRunsNoTimerAndDestructionStopsNothing) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto kept = std::make_shared<PoolTaskStandIn>();
    {
        // The pool's scope ends right after the recycle, so its destructor meets a task that is
        // still parked.
        StandInPool pool(turbo::Looper::create("pool_test", 0, clock));
        pool.recycle(kept);
    }
    EXPECT_EQ(kept->stopped.load(), 0) << "a destroyed pool releases its tasks without stopping them";

    PoolFixture f;
    auto task = std::make_shared<PoolTaskStandIn>();
    f.pool.recycle(task);
    f.pool.stop();
    EXPECT_EQ(task->stopped.load(), 1);
    // Past the keep time; a timer still alive would raise the stop count to two.
    f.clock->advanceUs(61 * kSecondUs);
    ASSERT_TRUE(f.clock->waitForPending(1));
    EXPECT_EQ(task->stopped.load(), 1);
}

// A listener whose tasks know no speed yet: a fresh task then reaches
// 10,240 bytes past where it stands.
class IdleTaskListener : public dl::DLTaskListener {
public:
    void postDLTaskMessage(const std::shared_ptr<dl::DLTask>&, const turbo::refcount_ptr<DLTaskMessage>&) override {}
    void requestProxyInfo(net::qo::ns_proxy_info*) override {}
    void onRedirUrl(const std::string&, const std::string&) override {}
    bool shouldHandleDLTaskPreStart() override { return false; }
    void onDLTaskPreStart(const std::map<std::string, std::string>&, std::map<std::string, std::string>&) override {}
    int64_t getQueuedDataSize() const override { return 0; }
    int requestCachedFD(const std::string&) override { return 0; }
    // A speed of 0 is a known speed to the tolerance formula: the product is 0 and the result is
    // raised to the floor of 10,240 bytes.
    int64_t getAverageTaskSpeed(int64_t) override { return 0; }
};

TEST(DLTaskPoolTest, PoolOfRangeTasksHandsOutAndStopsRealTasks) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto looper = turbo::Looper::create("pool_test", 0, clock);
    dl::DLTaskEnv env;
    env.looper = looper;
    // The tasks and the pool's looper share one clock, so parking times and the tasks' own times
    // move together.
    env.clock = clock;
    auto listener = std::make_shared<IdleTaskListener>();
    auto makeTask = [&](const std::string& url) {
        auto task = std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = "k", .url = url, .rangeStart = 0}, env);
        task->setListener(listener);
        return task;
    };
    dl::DLTaskPool pool(looper);
    auto a = makeTask("http://origin/a.mp4");
    auto b = makeTask("http://origin/b.mp4");
    pool.recycle(a);
    pool.recycle(b);
    EXPECT_TRUE(a->isPaused());
    EXPECT_EQ(a->getPauseReason(), velora::kDLTaskPauseReasonNone);

    // The two starts pin the edge: a task that has read nothing stands at -1, and -1 + 10,240
    // reaches 10,239 but not 10,240.
    EXPECT_EQ(pool.obtain("http://origin/a.mp4", 10240, -1), nullptr) << "beyond its reach";
    EXPECT_EQ(pool.obtain("http://origin/a.mp4", 10239, -1), a);
    // Stops just the task still parked; the one obtained above left the map and has to be stopped
    // by its holder.
    pool.stop();
    EXPECT_TRUE(b->isStopped());
    EXPECT_FALSE(a->isStopped()) << "a task handed out belongs to the owner again";
    a->stop();
}

}  // namespace dl_task_pool_test
