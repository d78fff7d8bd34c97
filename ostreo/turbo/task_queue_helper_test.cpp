/*
 * Checks how the helper shares, recycles, releases and shuts down loopers, mostly on a helper
 * local to the test with a fake clock, so that idle ages are exact. A looper goes idle when the
 * last queue on it is destroyed, which is why many queues sit in optionals, unique pointers or
 * vectors that can be emptied at a chosen step. Tests of releasing either call releaseLooper
 * themselves or give the helper a looper on the fake clock, so that advancing the clock sets off
 * the delayed check.
 */
#include "ostreo/turbo/task_queue_helper.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

using testkit::FakeClock;
using testkit::Gate;
using testkit::LogCapture;
using testkit::waitUntil;

class TaskQueueHelperTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The limits are process-wide: put the defaults back.
        TaskQueueHelper::setThreadIdleTimeUs(TaskQueueHelper::kDefaultIdleTimeUs);
        TaskQueueHelper::setThreadIdleCount(TaskQueueHelper::kDefaultIdleCount);
        TaskQueueHelper::setThreadIdleMaxCount(TaskQueueHelper::kDefaultIdleMaxCount);
    }

    // n loopers named prefix0.. made idle one after the other, 1 ms apart.
    std::vector<const Looper*> makeIdle(TaskQueueHelper& helper, int n, const std::string& prefix) {
        std::vector<const Looper*> loopers;
        for (int i = 0; i < n; ++i) {
            // All n queues exist before the first one goes. Made and destroyed one at a time, each
            // would get the idle looper left by the one before, and the n names would share one
            // looper.
            auto queue = helper.createTaskQueue(prefix + std::to_string(i), false, false);
            loopers.push_back(queue.looper().get());
            _queues.push_back(std::make_unique<TaskQueue>(std::move(queue)));
        }
        for (auto& queue : _queues) {
            queue.reset();
            _clock->advanceUs(1000);
        }
        _queues.clear();
        return loopers;
    }

    std::shared_ptr<FakeClock> _clock = std::make_shared<FakeClock>();
    std::vector<std::unique_ptr<TaskQueue>> _queues;
};

TEST_F(TaskQueueHelperTest, SharingByName) {
    TaskQueueHelper helper(_clock);
    std::optional<TaskQueue> a(helper.createTaskQueue("velora_Writer", true, false));
    // Asks for slow tasks, but a shared hit returns before the threshold is set, so it stays at
    // the 0 from the first request.
    std::optional<TaskQueue> b(helper.createTaskQueue("velora_Writer", true, true));
    TaskQueue c = helper.createTaskQueue("velora_Writer", false, false);
    auto looper = a->looper();
    EXPECT_EQ(b->looper(), looper);
    EXPECT_NE(c.looper(), looper) << "without sharing a second looper of the same name";
    EXPECT_EQ(c.looper()->getName(), "velora_Writer");
    EXPECT_EQ(helper.useCountOf(looper), 2);
    EXPECT_EQ(looper->slowTaskThresholdUs(), 0) << "a shared hit keeps the threshold";
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    a.reset();
    EXPECT_EQ(helper.useCountOf(looper), 1);
    EXPECT_EQ(helper.idleLooperCount(), 0u);
    b.reset();
    EXPECT_EQ(helper.useCountOf(looper), 0);
    EXPECT_EQ(helper.idleLooperCount(), 1u);
}

TEST_F(TaskQueueHelperTest, UnsharedLooperGoingIdleRemovesTheSharedEntryOfItsName) {
    TaskQueueHelper helper(_clock);
    TaskQueue shared = helper.createTaskQueue("dns", true, false);
    std::optional<TaskQueue> unshared(helper.createTaskQueue("dns", false, false));
    ASSERT_EQ(helper.sharedLooper("dns"), shared.looper());
    // Both loopers are named dns and the shared map is cleared by name, so this removes the entry
    // that pointed to the other looper. The later request misses the map and takes the looper just
    // gone idle.
    unshared.reset();
    EXPECT_EQ(helper.sharedLooper("dns"), nullptr);
    EXPECT_EQ(helper.useCountOf(shared.looper()), 1) << "the formerly shared looper keeps its queue";
    TaskQueue later = helper.createTaskQueue("dns", true, false);
    EXPECT_NE(later.looper(), shared.looper());
}

TEST_F(TaskQueueHelperTest, EmptyNamesAreNumbered) {
    TaskQueueHelper helper(_clock);
    // Obtained without a queue, this looper has no finish callback to return it and stays in use,
    // so the second call makes another instead of renaming this one.
    auto first = helper.obtainLooper("", false, false);
    auto second = helper.obtainLooper("", false, false);
    ASSERT_EQ(first->getName().rfind("Looper:", 0), 0u);
    // The counter is process-wide, so earlier tests may have used up numbers; only the step of one
    // between the two calls is fixed.
    int n = std::stoi(first->getName().substr(7));
    EXPECT_GE(n, 1);
    EXPECT_EQ(second->getName(), "Looper:" + std::to_string(n + 1));
}

TEST_F(TaskQueueHelperTest, OldestIdleLooperIsReusedAndRenamed) {
    LogCapture log;
    TaskQueueHelper helper(_clock);
    std::vector<std::unique_ptr<TaskQueue>> queues;
    for (const char* name : {"one", "two", "three"}) {
        queues.push_back(std::make_unique<TaskQueue>(helper.createTaskQueue(name, false, false)));
        ASSERT_TRUE(queues.back()->start());
    }
    const Looper* oldest = queues[0]->looper().get();
    queues.clear();
    ASSERT_EQ(helper.idleLooperCount(), 3u);
    TaskQueue reused = helper.createTaskQueue("velora_render", false, true);
    EXPECT_EQ(reused.looper().get(), oldest);
    EXPECT_EQ(reused.looper()->getName(), "velora_render");
    EXPECT_EQ(reused.looper()->slowTaskThresholdUs(), TaskQueueHelper::kSlowTaskThresholdUs);
    EXPECT_EQ(log.count("reuse looper, old name:one, current name:velora_render"), 1u);
    EXPECT_EQ(helper.idleLooperCount(), 2u);
    EXPECT_TRUE(waitUntil([&] { return testkit::kernelThreadName(reused.looper()->threadId()) == "velora_render"; }));
}

TEST_F(TaskQueueHelperTest, ReleaseCheckKeepsTheIdleCount) {
    LogCapture log;
    TaskQueueHelper helper(_clock);
    auto loopers = makeIdle(helper, 8, "idle");
    ASSERT_EQ(helper.idleLooperCount(), 8u);
    // The ages run from 8 ms down to 1 ms, so the first looper already ends the pass.
    helper.releaseLooper();
    EXPECT_EQ(helper.idleLooperCount(), 8u) << "none idle for the idle time yet";
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs);
    helper.releaseLooper();
    EXPECT_EQ(helper.idleLooperCount(), 6u);
    EXPECT_EQ(log.count("release size:2, current unused size:6, using size:0"), 1u);
    // The two oldest went: the next request reuses the third.
    EXPECT_EQ(helper.obtainLooper("next", false, false).get(), loopers[2]);
}

TEST_F(TaskQueueHelperTest, MoreThanTheMaximumIsCutAtOnce) {
    TaskQueueHelper helper(_clock);
    // The last queue to finish makes 21 idle, above the maximum of 20, so releaseLooper drops the
    // first at an age of only 20 ms. With 20 left the age decides again, and the next one is too
    // young.
    auto loopers = makeIdle(helper, 21, "many");
    EXPECT_EQ(helper.idleLooperCount(), 20u);
    EXPECT_EQ(helper.obtainLooper("next", false, false).get(), loopers[1]);
}

TEST_F(TaskQueueHelperTest, LimitSettersIgnoreZeroAndBelow) {
    TaskQueueHelper helper(_clock);
    TaskQueueHelper::setThreadIdleCount(0);
    TaskQueueHelper::setThreadIdleCount(-3);
    TaskQueueHelper::setThreadIdleTimeUs(5 * 1000000LL);  // "thread_idle_time_s" = 5
    makeIdle(helper, 8, "limits");
    // The oldest is now idle for 5.008 s and the youngest for 5.001 s, so all 8 are old enough and
    // the count of 6 is what stops the pass.
    _clock->advanceUs(5000000);
    helper.releaseLooper();
    EXPECT_EQ(helper.idleLooperCount(), 6u) << "idle count still 6, idle time now 5 s";
}

// A looper released by a release check may still be running a task that
// needs the helper; the check must not hold the helper lock while it joins.
TEST_F(TaskQueueHelperTest, ReleasingALooperWhoseTaskCallsTheHelperDoesNotDeadlock) {
    TaskQueueHelper helper(_clock);
    TaskQueueHelper::setThreadIdleCount(1);
    auto queue = std::make_unique<TaskQueue>(helper.createTaskQueue("busy", false, false));
    // The setter ignores 0, so one idle looper is always kept. This second one, idle 1 ms later,
    // is the one that stays while the busy one is dropped.
    auto younger = std::make_unique<TaskQueue>(helper.createTaskQueue("younger", false, false));
    ASSERT_TRUE(queue->start());
    Gate queueGone, checkStarted;
    std::atomic<bool> taskDone{false};
    TaskQueue* raw = queue.release();
    ASSERT_TRUE(raw->post(TURBO_HERE, [&, raw] {
        delete raw;  // from its own task: the looper goes idle, this task keeps running
        queueGone.open();
        checkStarted.wait();
        // Calls the helper once the check has taken this looper off the list.
        while (helper.idleLooperCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        taskDone = true;
    }));
    queueGone.wait();
    _clock->advanceUs(1000);
    younger.reset();
    ASSERT_EQ(helper.idleLooperCount(), 2u);
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs);
    auto check = std::async(std::launch::async, [&] { helper.releaseLooper(); });
    checkStarted.open();
    // The join waits for the task, and the task waits for idleLooperCount, which takes the helper
    // lock. Were that lock held during the join, neither could go on and this wait would run out
    // after 5 s.
    ASSERT_EQ(check.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(taskDone.load());
}

// A release check per finished queue used to pile up on the shared loop,
// where each removal of tasks walks every pending one.
TEST_F(TaskQueueHelperTest, IdleLoopersShareOneArmedReleaseCheck) {
    auto checks = Looper::create("helper_checks", 0, _clock);
    ASSERT_TRUE(checks->start());
    TaskQueueHelper helper(_clock, checks);
    makeIdle(helper, 8, "idle");
    // The first looper arms a check 20 s after it went idle; the other seven would be due 1 to 7
    // ms later, so that check covers them.
    EXPECT_EQ(checks->pendingTaskCount(), 1u);
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs);
    ASSERT_TRUE(_clock->waitForPending(1));
    EXPECT_EQ(helper.idleLooperCount(), 6u);
    EXPECT_EQ(checks->pendingTaskCount(), 0u) << "down to the idle count: nothing to check";
}

// The check that finds the oldest too young comes back for it.
TEST_F(TaskQueueHelperTest, ReleaseCheckComesBackForLoopersThatWereTooYoung) {
    auto checks = Looper::create("helper_checks", 0, _clock);
    ASSERT_TRUE(checks->start());
    TaskQueueHelper helper(_clock, checks);
    TaskQueueHelper::setThreadIdleCount(1);
    makeIdle(helper, 2, "old");
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs / 2);
    // These queues take over the two idle loopers instead of getting new ones, so both idle times
    // start afresh about 10 s in. The check armed earlier runs at about 20 s, finds the front one
    // only 10 s idle, drops none and arms the next for about 30 s.
    auto young = makeIdle(helper, 2, "young");
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs / 2);
    ASSERT_TRUE(_clock->waitForPending(1));
    EXPECT_EQ(helper.idleLooperCount(), 2u) << "the two old ones went";
    EXPECT_EQ(checks->pendingTaskCount(), 1u);
    _clock->advanceUs(TaskQueueHelper::kDefaultIdleTimeUs / 2);
    ASSERT_TRUE(_clock->waitForPending(1));
    // The second check finds both past 20 s, drops the older and leaves the other because of the
    // idle count of 1.
    EXPECT_EQ(helper.idleLooperCount(), 1u);
    EXPECT_EQ(helper.obtainLooper("next", false, false).get(), young[1]);
}

TEST_F(TaskQueueHelperTest, ProcessHelperRunsQueuesOnTheirLoopers) {
    auto& helper = TaskQueueHelper::getInstance();
    EXPECT_EQ(&helper, &TaskQueueHelper::getInstance());
    TaskQueue queue = helper.createTaskQueue("velora_dns", false, false);
    ASSERT_TRUE(queue.start());
    std::atomic<bool> onLoop{false};
    // isLooperThread is asked inside the task, on the loop's own thread; the test thread only
    // reads the stored answer.
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 2000000, [&] { onLoop = queue.isLooperThread(); }), TaskStatus::Finished);
    EXPECT_TRUE(onLoop.load());
}

TEST_F(TaskQueueHelperTest, ShutdownJoinsTheIdleLoopersAndKeepsNoneIdleAfter) {
    TaskQueueHelper helper(_clock);
    std::optional<TaskQueue> idle(helper.createTaskQueue("idle", false, false));
    std::optional<TaskQueue> busy(helper.createTaskQueue("busy", true, false));
    ASSERT_TRUE(idle->start());
    ASSERT_TRUE(busy->start());
    // Weak references, so that the test itself does not keep the loopers alive.
    std::weak_ptr<Looper> idleLooper = idle->looper();
    std::weak_ptr<Looper> busyLooper = busy->looper();
    ASSERT_TRUE(waitUntil([&] { return idle->looper()->threadId() != 0; }));
    const uint64_t idleTid = idle->looper()->threadId();
    idle.reset();
    ASSERT_EQ(helper.idleLooperCount(), 1u);

    // The idle list holds the only strong reference to the idle looper, so emptying the list ends
    // it. The busy one is still held by its queue and by the helper's maps.
    helper.shutdown();
    EXPECT_EQ(helper.idleLooperCount(), 0u);
    EXPECT_TRUE(idleLooper.expired()) << "the idle looper was dropped, and so joined";
    EXPECT_TRUE(waitUntil([&] { return testkit::kernelThreadName(idleTid).empty(); }));
    EXPECT_FALSE(busyLooper.expired()) << "a looper in use goes on";
    std::atomic<bool> ran{false};
    EXPECT_EQ(busy->postAndWait(TURBO_HERE, 2000000, [&] { ran = true; }), TaskStatus::Finished);
    EXPECT_TRUE(ran.load());

    // The finish callback drops the references in both maps and skips the idle list; the queue's
    // own reference is then the last, and the looper ends with it.
    busy.reset();
    EXPECT_EQ(helper.idleLooperCount(), 0u) << "finished after the shutdown: not kept";
    EXPECT_TRUE(busyLooper.expired());
    EXPECT_EQ(helper.sharedLooper("busy"), nullptr);
    EXPECT_EQ(helper.usedLooperCount(), 0u);

    TaskQueue later = helper.createTaskQueue("later", false, false);
    ASSERT_TRUE(later.start());
    EXPECT_EQ(later.postAndWait(TURBO_HERE, 2000000, [] {}), TaskStatus::Finished) << "new queues still run";
}

}  // namespace
}  // namespace turbo
