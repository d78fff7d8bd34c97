/*
 * Runs real loop threads through posting, ordering, repeats, removal, joins, slow-task timing and
 * destruction. Many tests park the loop inside a task with a gate, change the queue from the test
 * thread while the loop cannot move on, then open the gate and check what ran. Where time matters,
 * a hand-moved clock replaces the steady one, and its waitForPending tells when the loop has gone
 * back to sleep, which is how a test proves that nothing more will run.
 */
#include "ostreo/turbo/looper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

using testkit::FakeClock;
using testkit::Gate;
using testkit::LogCapture;
using testkit::waitUntil;

// Filled on the loop thread and read on the test thread. Reading returns a copy made under the
// lock, so a comparison never looks at a vector that is still growing.
class Recorder {
public:
    void add(int value) {
        std::lock_guard lock(_mutex);
        _values.push_back(value);
    }
    std::vector<int> values() const {
        std::lock_guard lock(_mutex);
        return _values;
    }
    size_t size() const {
        std::lock_guard lock(_mutex);
        return _values.size();
    }

private:
    mutable std::mutex _mutex;
    std::vector<int> _values;
};

// By default the task is one-shot, with marker 7 and id 0. File and line are fixed, which gives
// each task the key "looper_test.cpp_1" that the slow-task tests look up.
std::unique_ptr<Looper::Task> makeTask(int64_t dueUs, Looper::Function function, int64_t marker = 7, int32_t taskId = 0,
                                       int64_t intervalUs = 0) {
    auto task = std::make_unique<Looper::Task>();
    task->file = "looper_test.cpp";
    task->line = 1;
    task->marker = marker;
    task->taskId = taskId;
    task->dueTimeUs = dueUs;
    task->intervalUs = intervalUs;
    task->function = std::move(function);
    return task;
}

// Looper::postTask leaves a refused task with its caller. Here that is the by-value parameter, so
// a refused task is destroyed unrun when the call is over.
bool post(Looper& looper, std::unique_ptr<Looper::Task> task, bool atFront = false) {
    return looper.postTask(task, atFront);
}

struct OrderCase {
    const char* name;
    struct Post {
        int label;
        int64_t dueOffsetUs;  // added to the fake "now"; -1 means due 0
        bool atFront;
    };
    std::vector<Post> posts;
    std::vector<int> expected;
};

TEST(LooperTest, RunOrder) {
    // A past due time is still a delayed one: only due 0 or less goes to the immediate list, which
    // the loop empties first. That is why label 2 overtakes label 1 in the third case, though
    // label 1 was posted earlier and is already due.
    const std::vector<OrderCase> cases = {
        {"equal due times keep posting order", {{1, -1, false}, {2, -1, false}, {3, -1, false}}, {1, 2, 3}},
        {"equal past due times keep posting order", {{1, -500, false}, {2, -500, false}}, {1, 2}},
        {"immediate runs before a passed delayed task", {{1, -500, false}, {2, -1, false}}, {2, 1}},
        {"delayed tasks run by due time", {{1, 300, false}, {2, 100, false}, {3, 200, false}}, {2, 3, 1}},
        {"front insertions run first, latest first", {{1, -1, false}, {2, -1, true}, {3, -1, true}}, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        // A new clock and looper for each case, so no leftover task or moved time affects the next
        // order.
        auto clock = std::make_shared<FakeClock>();
        auto looper = Looper::create("order", 0, clock);
        ASSERT_TRUE(looper->start());
        Gate entered, gate;
        Recorder recorder;
        ASSERT_TRUE(post(*looper, makeTask(0, [&entered, &gate] {
            entered.open();
            gate.wait();
        })));
        // Front insertions would otherwise overtake the blocking task itself.
        entered.wait();
        // The loop is held in the blocking task, so all posts of the case are queued before the
        // first of them can be taken.
        for (const auto& p : c.posts) {
            int64_t due = p.dueOffsetUs == -1 ? 0 : clock->nowUs() + p.dueOffsetUs;
            ASSERT_TRUE(post(*looper, makeTask(due, [&recorder, l = p.label] { recorder.add(l); }), p.atFront));
        }
        gate.open();
        // Moves past the largest offset in the table, 300, so all the delayed tasks become due.
        clock->advanceUs(1000);
        ASSERT_TRUE(waitUntil([&] { return recorder.size() == c.expected.size(); })) << c.name;
        EXPECT_EQ(recorder.values(), c.expected) << c.name;
    }
}

// A loop on the fake clock tells it when it sleeps: waitForPending returns
// once the loop has seen everything done before the call.
TEST(LooperTest, FakeClockWaitsUntilTheLoopSleeps) {
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("sleeper", 0, clock);
    ASSERT_TRUE(looper->start());
    std::atomic<int> runs{0};
    ASSERT_TRUE(post(*looper, makeTask(clock->nowUs() + 1000, [&] { ++runs; })));
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(runs.load(), 0) << "not due yet";
    // One microsecond short of the due time: the loop wakes, finds the task still in the future
    // and sleeps again.
    clock->advanceUs(999);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(runs.load(), 0) << "still not due";
    // Now the clock equals the due time exactly. The loop sleeps only while the due time is
    // greater than now, so equality is enough to run the task.
    clock->advanceUs(1);
    ASSERT_TRUE(clock->waitForPending(1)) << "idle after the run";
    EXPECT_EQ(runs.load(), 1);
    // The loop is sleeping with no deadline here, so this also checks that a new first task wakes
    // it.
    ASSERT_TRUE(post(*looper, makeTask(0, [&] { ++runs; })));
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(runs.load(), 2) << "a post made before the call has been seen";
}

TEST(LooperTest, PostBeforeStartIsRefused) {
    LogCapture log;
    auto looper = Looper::create("idle", 0);
    EXPECT_FALSE(post(*looper, makeTask(0, [] {})));
    // The message holds the looper's address between these two pieces, so they are matched
    // separately. They are counted while the looper is alive, because its destructor logs the name
    // again.
    EXPECT_EQ(log.count("idle("), 1u);
    EXPECT_EQ(log.count("): looper is not running, task ignored"), 1u);
}

// The next due time is the previous due time plus the interval, whatever the clock says after the
// run. The first run leaves the clock at T+250ms, so the runs due at T+100ms and T+200ms both
// happen at once at T+250ms, and the fourth is due at T+300ms.
TEST(LooperTest, FixedRateRepeatCatchesUp) {
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("repeat", 0, clock);
    ASSERT_TRUE(looper->start());
    const int64_t t0 = clock->nowUs();
    std::mutex mutex;
    std::vector<int64_t> runs;
    // The first due time is t0 and not 0, since the later due times are built by adding intervals
    // to it.
    auto task = makeTask(
        t0,
        [&] {
            bool first;
            {
                std::lock_guard lock(mutex);
                runs.push_back(clock->nowUs());
                first = runs.size() == 1;
            }
            if (first) clock->advanceUs(250000);  // the first run overruns 2.5 intervals
        },
        7, 0, 100000);
    ASSERT_TRUE(post(*looper, std::move(task)));
    auto count = [&] {
        std::lock_guard lock(mutex);
        return runs.size();
    };
    ASSERT_TRUE(waitUntil([&] { return count() == 3; }));
    // A count of 3 alone could be a moment before a fourth run; a sleeping loop shows that the
    // catching up has ended.
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(count(), 3u) << "the T+300ms run waits for its time";
    // From T+250ms to T+300ms, exactly the next due time.
    clock->advanceUs(50000);
    ASSERT_TRUE(waitUntil([&] { return count() == 4; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs[0], t0);
    EXPECT_EQ(runs[1], t0 + 250000);
    EXPECT_EQ(runs[2], t0 + 250000);
    EXPECT_EQ(runs[3], t0 + 300000);
}

// A running task is in neither pending list, so a removal cannot take it out. It clears the task's
// repeat flag instead, and the loop reads the flag after the run to decide whether to insert the
// task again.
TEST(LooperTest, RemovalWhileRepeatedTaskRunsStopsIt) {
    struct Case {
        const char* name;
        std::function<void(Looper&)> remove;
        bool keepsRepeating;
    };
    // The task has marker 7, id 3 and an interval of 1000. The third removal passes over it
    // because of the interval, the fourth because of the id, so both leave it repeating.
    const std::vector<Case> cases = {
        {"by marker and id", [](Looper& l) { l.removePendingTasks(7, 3); }, false},
        {"all, repeated included", [](Looper& l) { l.removeAllPendingTasks(7, true); }, false},
        {"all but repeated", [](Looper& l) { l.removeAllPendingTasks(7, false); }, true},
        {"other id", [](Looper& l) { l.removePendingTasks(7, 4); }, true},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>();
        auto looper = Looper::create("remove", 0, clock);
        ASSERT_TRUE(looper->start());
        Gate inside, release;
        std::atomic<int> runs{0};
        ASSERT_TRUE(post(*looper, makeTask(
                                      clock->nowUs(),
                                      [&] {
                                          // Only the first run blocks; later runs must pass freely
                                          // or the repeating cases would hang.
                                          if (runs.fetch_add(1) == 0) {
                                              inside.open();
                                              release.wait();
                                          }
                                      },
                                      7, 3, 1000)));
        inside.wait();
        c.remove(*looper);
        EXPECT_TRUE(looper->hasTask(7, 3)) << c.name << ": the running task still counts";
        EXPECT_FALSE(looper->hasPendingTask(7, 3)) << c.name << ": but is not pending";
        release.open();
        // Five intervals, so a task that still repeats is certain to become due again, and may run
        // several times to catch up. Hence the check for at least 2 runs rather than an exact
        // number.
        clock->advanceUs(5000);
        if (c.keepsRepeating) {
            EXPECT_TRUE(waitUntil([&] { return runs.load() >= 2; })) << c.name;
        } else {
            // Once the loop sleeps, the finished run has been dealt with, so the task is neither
            // current nor waiting for another turn.
            ASSERT_TRUE(clock->waitForPending(1)) << c.name;
            EXPECT_FALSE(looper->hasTask(7, 3)) << c.name;
            EXPECT_EQ(runs.load(), 1) << c.name;
        }
    }
}

TEST(LooperTest, RemovalMarksFuturesRemoved) {
    auto looper = Looper::create("futures", 0);
    ASSERT_TRUE(looper->start());
    Gate gate;
    // Marker 1 keeps the blocking task out of the marker 7 queries and removal below.
    ASSERT_TRUE(post(*looper, makeTask(
                                  0, [&gate] { gate.wait(); }, 1)));
    auto pending = makeTask(
        0, [] {}, 7, 9);
    pending->statusFuture = std::make_shared<Looper::Task::StatusFuture>();
    // Posting does not touch the status, so whoever attaches a future sets Posted. The order
    // matters: set after the post, it could overwrite Running or Finished.
    pending->statusFuture->setStatus(TaskStatus::Posted, false);
    auto future = pending->statusFuture;
    ASSERT_TRUE(post(*looper, std::move(pending)));
    // A time-out of 0 reads the status without waiting; Posted is not final, so a positive one
    // would wait here.
    EXPECT_EQ(future->waitFor(0), TaskStatus::Posted);
    EXPECT_TRUE(looper->hasTask(7, 9));
    EXPECT_TRUE(looper->hasPendingTask(7, 9));
    looper->removePendingTasks(7, 9);
    // The removal sets the status before it returns, so this does not use up the second it is
    // given. The gate is still closed, which rules out that the task ran instead.
    EXPECT_EQ(future->waitFor(1000000), TaskStatus::Removed);
    EXPECT_FALSE(looper->hasTask(7, 9));
    // The looper's destructor joins the loop thread, so the blocking task has to be let go first.
    gate.open();
}

TEST(LooperTest, SlowTasksAreRecordedAboveTheThreshold) {
    // The record is shared by the whole process; emptying it drops entries left by earlier tests.
    SlowTaskLogger::getInstance().takeAll();
    LogCapture log;
    auto clock = std::make_shared<FakeClock>();
    auto timed = Looper::create("slowpoke:12", 1000, clock);
    auto untimed = Looper::create("quick", 0, clock);
    ASSERT_TRUE(timed->start());
    ASSERT_TRUE(untimed->start());
    std::atomic<int> done{0};
    // Each body moves the clock by 1500, above the threshold of 1000. Only the first post is
    // timed: a null file turns timing off for the second, and a threshold of 0 does so for the
    // whole third looper.
    auto slowBody = [&] {
        clock->advanceUs(1500);
        done.fetch_add(1);
    };
    ASSERT_TRUE(post(*timed, makeTask(0, slowBody)));
    auto noFile = makeTask(0, slowBody);
    noFile->file = nullptr;
    ASSERT_TRUE(post(*timed, std::move(noFile)));
    ASSERT_TRUE(post(*untimed, makeTask(0, slowBody)));
    ASSERT_TRUE(waitUntil([&] { return done.load() == 3; }));
    timed.reset();  // joins, so the accounting after the task is done
    untimed.reset();
    auto slow = SlowTaskLogger::getInstance().takeAll();
    ASSERT_EQ(slow.size(), 1u);
    // The looper part of the key stops at the first character that is neither a letter nor '_', so
    // "slowpoke:12" gives "slowpoke", followed by the task's file and line.
    ASSERT_EQ(slow.count("slowpoke_looper_test.cpp_1"), 1u);
    EXPECT_EQ(slow["slowpoke_looper_test.cpp_1"].count, 1);
    // Both loopers share one clock, so the untimed body may move it during the timed run and bring
    // the elapsed time to 3000. For the same reason the log check below stops before the elapsed
    // value.
    EXPECT_GE(slow["slowpoke_looper_test.cpp_1"].totalElapsedUs, 1500);
    EXPECT_EQ(log.count("task is too slow, threshold:1000, key:slowpoke_looper_test.cpp_1, elapsedTime:"), 1u);
    EXPECT_TRUE(SlowTaskLogger::getInstance().takeAll().empty());
}

TEST(LooperTest, RunningSlowTaskIsReportedOnce) {
    SlowTaskLogger::getInstance().takeAll();
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("busy", 1000000, clock);
    ASSERT_TRUE(looper->start());
    Gate inside, release;
    ASSERT_TRUE(post(*looper, makeTask(0, [&] {
        inside.open();
        release.wait();
    })));
    // The loop stores the start time before it calls the task, so waiting for the body to be
    // entered makes sure that the whole advance counts as running time.
    inside.wait();
    clock->advanceUs(6000000);
    // The elapsed time equals the threshold, which already counts as slow. This call sets the
    // reported flag, and the second returns early on seeing it, so the count stays at 1.
    looper->logSlowTaskIfNeeded(6000000);
    looper->logSlowTaskIfNeeded(6000000);
    // Read while the task is still held: when it ends, the loop makes its own entry, under the key
    // without "_P", since 6000000 is also above the looper's threshold.
    auto slow = SlowTaskLogger::getInstance().takeAll();
    ASSERT_EQ(slow.count("busy_looper_test.cpp_1_P"), 1u);
    EXPECT_EQ(slow["busy_looper_test.cpp_1_P"].count, 1);
    release.open();
}

TEST(LooperTest, JoinWithFinalizerFromAnotherThreadWaitsForRunningTask) {
    auto looper = Looper::create("join", 0);
    ASSERT_TRUE(looper->start());
    Gate inside, release;
    std::atomic<bool> taskDone{false};
    ASSERT_TRUE(post(*looper, makeTask(0, [&] {
        inside.open();
        release.wait();
        taskDone = true;
    })));
    // Same marker as the running task but another id: the join must remove it unrun, although it
    // was posted before the join began.
    ASSERT_TRUE(post(*looper, makeTask(
                                  0, [] { ADD_FAILURE() << "removed task ran"; }, 7, 5)));
    inside.wait();
    std::atomic<bool> finalizerRanAfterTask{false}, finalizerOnLoop{false}, joined{false};
    std::thread joiner([&] {
        // A task of marker 7 is running, so the join puts the finalizer in a task at the front of
        // the queue and waits for it. The finalizer then runs on the loop thread, after the
        // running task and before the join returns.
        looper->joinWithFinalizer("x.cpp", 1, 7, [&] {
            finalizerRanAfterTask = taskDone.load();
            finalizerOnLoop = looper->isLooperThread();
        });
        joined = true;
    });
    // Its join task is in place once the pending task is gone.
    ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 1 && !looper->hasTask(7, 5); }));
    // A pending count of 1 also fits the time before the join, when task 5 is the one waiting; its
    // absence tells the two apart. Removal and insertion happen under one lock, so no count of 0
    // shows between them.
    EXPECT_FALSE(joined.load());
    release.open();
    joiner.join();
    EXPECT_TRUE(finalizerRanAfterTask.load());
    EXPECT_TRUE(finalizerOnLoop.load());
}

// The detach waits behind the running task with a join task of the queue's
// marker and id 0. Removals by marker or id that come in meanwhile (another
// thread, or the running task itself) must leave it, or the detach returns
// while the task still runs and the finalizer is lost.
TEST(LooperTest, MarkerRemovalsLeaveTheJoinTaskAlone) {
    struct Case {
        const char* name;
        std::function<void(Looper&)> remove;
        bool fromRunningTask;
    };
    // The join task has marker 7, id 0 and no interval, so each of these removals would match it
    // if it were not marked as kept.
    const std::vector<Case> cases = {
        {"all, repeated included", [](Looper& l) { l.removeAllPendingTasks(7, true); }, false},
        {"all one-shot", [](Looper& l) { l.removeAllPendingTasks(7, false); }, false},
        {"task id 0", [](Looper& l) { l.removePendingTasks(7, 0); }, false},
        {"all, from the running task", [](Looper& l) { l.removeAllPendingTasks(7, true); }, true},
        {"task id 0, from the running task", [](Looper& l) { l.removePendingTasks(7, 0); }, true},
    };
    for (const auto& c : cases) {
        auto looper = Looper::create("joinkept", 0);
        ASSERT_TRUE(looper->start());
        // The gates fix the order: the task is inside, the join is queued, the removal happens,
        // the count is checked, and only then may the task end.
        Gate inside, removeNow, didRemove, removed;
        std::atomic<bool> taskDone{false}, finalizerAfterTask{false}, joinReturnedAfterTask{false};
        ASSERT_TRUE(post(*looper, makeTask(0, [&] {
            inside.open();
            removeNow.wait();
            if (c.fromRunningTask) c.remove(*looper);
            didRemove.open();
            removed.wait();
            taskDone = true;
        })));
        inside.wait();
        std::thread joiner([&] {
            looper->joinWithFinalizer("x.cpp", 1, 7, [&] { finalizerAfterTask = taskDone.load(); });
            // Read straight after the join returns; a join that came back too early would see
            // false here.
            joinReturnedAfterTask = taskDone.load();
        });
        // The join task is the only pending one.
        ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 1; })) << c.name;
        // The task is still waiting for removeNow, so this removal surely meets a running task and
        // a queued join task.
        if (!c.fromRunningTask) c.remove(*looper);
        removeNow.open();
        didRemove.wait();
        // The task is still held by the last gate, so the loop cannot have taken the join task
        // itself; a count of 0 could only mean that the removal took it.
        EXPECT_EQ(looper->pendingTaskCount(), 1u) << c.name << ": the join task stays";
        removed.open();
        joiner.join();
        EXPECT_TRUE(joinReturnedAfterTask.load()) << c.name;
        EXPECT_TRUE(finalizerAfterTask.load()) << c.name << ": the finalizer ran after the task";
    }
}

TEST(LooperTest, JoinWithFinalizerWithoutRunningTaskCallsItDirectly) {
    LogCapture log;
    auto looper = Looper::create("direct", 0);
    ASSERT_TRUE(looper->start());
    std::thread::id ranOn;
    // With no task of the marker running there is nothing to wait for, so the finalizer is called
    // in the caller's thread before the join returns. This is why a plain local variable can take
    // the result.
    looper->joinWithFinalizer("x.cpp", 1, 7, [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(log.count("call finalizer directly, name:direct"), 1u);
}

// Waiting here would never end, as the task would be waiting for itself to finish. The join
// therefore calls the finalizer on the spot, inside the running task, and logs a warning.
TEST(LooperTest, JoinWithFinalizerOnOwnThreadRunsAtOnce) {
    LogCapture log;
    auto looper = Looper::create("self", 0);
    ASSERT_TRUE(looper->start());
    std::atomic<bool> ran{false}, done{false};
    ASSERT_TRUE(post(*looper, makeTask(0, [&] {
        looper->joinWithFinalizer("x.cpp", 1, 7, [&] { ran = true; });
        done = true;
    })));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(log.count("this is possibly a BUG, join in its own Looper thread with a finalizer!"), 1u);
}

TEST(LooperTest, DestroyedFromItsOwnTaskDoesNotBlock) {
    LogCapture log;
    auto looper = Looper::create("selfdrop", 0);
    ASSERT_TRUE(looper->start());
    // The task shares this box, so it can drop the reference inside it. The test gives up its own
    // looper pointer and its hold on the box before opening the gate, which leaves the task with
    // the last reference.
    auto keeper = std::make_shared<std::shared_ptr<Looper>>(looper);
    Gate go;
    std::atomic<bool> returned{false};
    ASSERT_TRUE(post(*looper, makeTask(0, [keeper, &go, &returned] {
        go.wait();
        keeper->reset();  // the last reference
        returned = true;
    })));
    // Stays queued behind the running task. The destructor sets the quitting flag, which the loop
    // checks before it takes another task.
    ASSERT_TRUE(post(*looper, makeTask(0, [] { ADD_FAILURE() << "ran after destruction"; })));
    ASSERT_TRUE(waitUntil([&] { return looper->threadId() != 0; }));
    uint64_t tid = looper->threadId();
    looper.reset();
    keeper.reset();
    go.open();
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    // The destructor detaches the thread when called on it, so it cannot be joined. Its entry
    // under /proc disappears when it ends, and only then is the loop's quit line sure to have been
    // logged.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }))
        << "the loop thread ends after the task";
    EXPECT_EQ(log.count("looper quit: selfdrop("), 1u);
    EXPECT_EQ(log.count("run loop quit: selfdrop("), 1u);
    EXPECT_EQ(log.count("There are still pending tasks, but the looper is destructed"), 1u);
}

TEST(LooperTest, DestroyedFromAnotherThreadJoinsAfterRunningTask) {
    auto looper = Looper::create("joined", 0);
    ASSERT_TRUE(looper->start());
    Gate inside;
    std::atomic<bool> taskDone{false}, pendingRan{false};
    ASSERT_TRUE(post(*looper, makeTask(0, [&] {
        inside.open();
        // Keeps the task running long enough for the reset below to set the quitting flag; if the
        // task ended first, the loop would go on to the second one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        taskDone = true;
    })));
    ASSERT_TRUE(post(*looper, makeTask(0, [&] { pendingRan = true; })));
    inside.wait();
    // Blocks until the running task is over, since the destructor joins when called from another
    // thread.
    looper.reset();
    EXPECT_TRUE(taskDone.load());
    EXPECT_FALSE(pendingRan.load());
}

// A one-shot task's bound objects go on the loop thread, without the looper
// lock (they may call back in), and before the next task starts.
TEST(LooperTest, OneShotTaskIsReleasedBeforeTheNextTaskRuns) {
    auto looper = Looper::create("release", 0);
    ASSERT_TRUE(looper->start());
    Recorder recorder;
    // Reports its own destruction. Each move into the task hands on the active flag, so the
    // emptied copies stay silent and only the last owner records a value.
    struct OnRelease {
        Recorder* recorder;
        Looper* looper;
        bool active = true;
        OnRelease(Recorder* r, Looper* l) : recorder(r), looper(l) {}
        OnRelease(OnRelease&& other) noexcept
            : recorder(other.recorder), looper(other.looper), active(std::exchange(other.active, false)) {}
        ~OnRelease() {
            // A count of 1 is the third task still waiting, which shows the release comes before
            // it is taken. A wrong thread or count records -2 and fails the comparison.
            if (!active) return;
            // Takes the looper lock: would deadlock if it were held here.
            recorder->add(looper->isLooperThread() && looper->pendingTaskCount() == 1 ? 2 : -2);
        }
    };
    // Holds the loop until all the tasks are queued; otherwise the third might not be there yet
    // when the guard counts.
    Gate gate;
    ASSERT_TRUE(post(*looper, makeTask(0, [&gate] { gate.wait(); })));
    ASSERT_TRUE(
        post(*looper, makeTask(0, [&recorder, guard = OnRelease(&recorder, looper.get())] { recorder.add(1); })));
    ASSERT_TRUE(post(*looper, makeTask(0, [&recorder] { recorder.add(3); })));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 3; }));
    EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 3}));
}

// A sleeping loop keeps no task shell of its own: whatever it still owns is
// reachable from the looper, so a leak check at exit that cannot scan the
// loop thread's stack finds nothing lost. The future is held by the test and,
// while it lives, by the shell.
TEST(LooperTest, SleepingLoopHoldsNoShellOfTheLastTask) {
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("shell", 0, clock);
    ASSERT_TRUE(looper->start());
    // The empty queue has to come first, because the second round leaves a task behind: the clock
    // is never moved to its due time, and it goes with the looper.
    for (const int64_t nextDueOffsetUs : {int64_t{-1}, int64_t{1000}}) {
        auto future = std::make_shared<Looper::Task::StatusFuture>();
        auto task = makeTask(0, [] {});
        task->statusFuture = future;
        ASSERT_TRUE(post(*looper, std::move(task)));
        // With a later task due, the loop sleeps until then instead.
        if (nextDueOffsetUs > 0) {
            ASSERT_TRUE(post(*looper, makeTask(clock->nowUs() + nextDueOffsetUs, [] {})));
        }
        // The loop frees the last shell just before it sleeps, so the use count is settled only
        // after this wait.
        ASSERT_TRUE(clock->waitForPending(1));
        EXPECT_EQ(future->status(), TaskStatus::Finished);
        EXPECT_EQ(future.use_count(), 1) << "the shell outlived the run, next due " << nextDueOffsetUs;
    }
}

// Tasks still queued when the looper goes (due later, or behind the running
// one) are destroyed unrun, once each, whichever thread drops the looper; so
// are the tasks a running task posts while the looper is going.
TEST(LooperTest, QueuedTasksAreDestroyedUnrunWhenTheLooperGoes) {
    // Counts each bound object once when made and once when destroyed, however often it is moved
    // in between. Equal totals mean none was lost and none destroyed twice.
    struct Counted {
        std::atomic<int>* made;
        std::atomic<int>* gone;
        bool active = true;
        Counted(std::atomic<int>* m, std::atomic<int>* g) : made(m), gone(g) { ++*made; }
        Counted(Counted&& other) noexcept
            : made(other.made), gone(other.gone), active(std::exchange(other.active, false)) {}
        ~Counted() {
            if (active) ++*gone;
        }
    };
    // A minute on the real clock, far beyond the length of the test, so these tasks do not become
    // due.
    constexpr int64_t kLaterUs = 60000000;
    for (const bool fromOwnTask : {false, true}) {
        SCOPED_TRACE(fromOwnTask ? "dropped by its own task" : "dropped by another thread");
        std::atomic<int> made{0}, gone{0}, ran{0};
        auto looper = Looper::create("going", 0);
        ASSERT_TRUE(looper->start());
        // Used for posting in both branches, so that no extra shared reference keeps the looper
        // alive.
        Looper* raw = looper.get();
        auto queueSome = [&] {
            for (int i = 0; i < 4; ++i) {
                ASSERT_TRUE(post(*raw, makeTask(0, [&ran, c = Counted(&made, &gone)] { ++ran; })));
                ASSERT_TRUE(
                    post(*raw, makeTask(raw->nowUs() + kLaterUs + i, [&ran, c = Counted(&made, &gone)] { ++ran; })));
            }
        };
        Gate go;  // outlives the loop's last task
        if (fromOwnTask) {
            auto keeper = std::make_shared<std::shared_ptr<Looper>>(std::move(looper));
            // Posted first, so it occupies the loop and the immediate tasks queued next cannot
            // start.
            ASSERT_TRUE(post(*raw, makeTask(0, [keeper, &go] {
                go.wait();
                keeper->reset();  // the last reference: the loop ends after this task
            })));
            queueSome();
            keeper.reset();
            go.open();
        } else {
            // The running task posts until the destructor below stops the
            // loop; the refused post stays with it and goes with it.
            std::atomic<bool> posting{false};
            std::atomic<int> refused{0};
            ASSERT_TRUE(post(*raw, makeTask(0, [&, raw] {
                posting = true;
                // Succeeds until the destructor sets the quitting flag. The tasks it adds are due
                // a minute later, so they too must be destroyed unrun.
                while (post(*raw, makeTask(raw->nowUs() + kLaterUs, [&ran, c = Counted(&made, &gone)] { ++ran; }))) {
                    std::this_thread::yield();
                }
                ++refused;
            })));
            queueSome();
            // If the destructor came before this task had started, the loop would quit without
            // running it and the refused count would stay 0.
            ASSERT_TRUE(waitUntil([&] { return posting.load(); }));
            looper.reset();  // joins the loop thread
            EXPECT_EQ(refused.load(), 1);
        }
        // When the looper is dropped by its own task, the detached thread holds the last reference
        // to the state and frees the queues as it ends, so the total is waited for.
        ASSERT_TRUE(waitUntil([&] { return gone.load() == made.load(); })) << gone.load() << " of " << made.load();
        EXPECT_EQ(ran.load(), 0);
        // The helper alone queues 4 immediate and 4 delayed tasks; the posting task may add more.
        EXPECT_GE(made.load(), 8);
    }
}

TEST(LooperTest, ResetNameRenamesTheLoopThread) {
    auto looper = Looper::create("first_name", 0);
    ASSERT_TRUE(looper->start());
    ASSERT_TRUE(waitUntil([&] { return looper->threadId() != 0; }));
    // An unchanged name returns early. A changed one would queue a task, because only the loop
    // thread can rename itself.
    looper->resetName("first_name");
    EXPECT_EQ(looper->pendingTaskCount(), 0u) << "same name posts nothing";
    looper->resetName("a_much_longer_thread_name:3");
    // The stored name changes at once, in the calling thread, while the kernel's copy follows when
    // the loop runs the rename task.
    EXPECT_EQ(looper->getName(), "a_much_longer_thread_name:3");
    EXPECT_EQ(looper->getSimplifiedName(), "a_much_longer_thread_name");
    // Linux keeps 15 characters of a thread name, so the rest is cut off.
    EXPECT_TRUE(waitUntil([&] { return testkit::kernelThreadName(looper->threadId()) == "a_much_longer_t"; }));
}

TEST(LooperTest, EmptyTaskFunctionRaisesBadCall) {
    Looper::Task task;
    EXPECT_THROW(task.invokeCall(), std::bad_function_call);
    task.file = "a.cpp";
    task.line = 342;
    EXPECT_EQ(task.getKey(), "a.cpp_342");
    // Without a file the key is empty, even though the line is still 342.
    task.file = nullptr;
    EXPECT_EQ(task.getKey(), "");
}

TEST(LooperTest, DefaultLooperIsSharedAndNamed) {
    auto& a = Looper::defaultLooper();
    auto& b = Looper::defaultLooper();
    // Both calls return the one looper made on first use. It has not been started here; name and
    // threshold, 2 seconds in microseconds, can be read all the same.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->getName(), "velora_Main");
    EXPECT_EQ(a->slowTaskThresholdUs(), 2000000);
}

}  // namespace
}  // namespace turbo
