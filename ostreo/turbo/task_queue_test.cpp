/*
 * Drives TaskQueue objects on Looper threads and checks what a caller can observe: the result of
 * each post, the order of runs and what a detach leaves behind. Many tests block the loop with a
 * task waiting on a Gate, post the tasks under test behind it and open the gate, then use
 * postAndWait or waitUntil as a barrier before reading results. Tasks capture locals by reference,
 * so that barrier also has to come before those locals go out of scope. Tests about due times may
 * pass in a FakeClock, whose time the test advances itself.
 */
#include "ostreo/turbo/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "ostreo/turbo/holders.h"
#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

using testkit::FakeClock;
using testkit::Gate;
using testkit::LogCapture;
using testkit::waitUntil;

// Counts start with the process, so this runs in a fresh one (the
// "threadsafe" style re-executes the test binary for the child). Task ids
// taken by static initialisers linked into the binary (the log listener's
// own tasks) come before the first one seen here.
TEST(TaskQueueTest, MarkersStartAtZeroAndTaskIdsAtOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, because a failed EXPECT inside it would not fail
    // the parent. bad counts the wrong answers, so 0 means that all four checks held.
    EXPECT_EXIT(
        {
            auto looper = Looper::create("markers", 0);
            int bad = 0;
            {
                TaskQueue first(looper);
                TaskQueue second(looper);
                bad += first.marker() != 0;
                bad += second.marker() != 1;
                const int32_t id = TaskQueue::generateTaskId();
                bad += id < 1;
                bad += TaskQueue::generateTaskId() != id + 1;
            }
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// Target for posted member functions. The total is atomic because the loop thread adds to it while
// the test thread may read it.
class Counter {
public:
    void add(int n) { _total += n; }
    int total() const { return _total.load(); }

private:
    std::atomic<int> _total{0};
};

TEST(TaskQueueTest, PostsAreRefusedBeforeStartAndAfterDetach) {
    LogCapture log;
    TaskQueue queue(Looper::create("refuse", 0));
    auto counter = std::make_shared<Counter>();
    EXPECT_FALSE(queue.post(TURBO_HERE, [] {}));
    EXPECT_EQ(log.count("is not running, task ignored, looper:refuse("), 1u);
    EXPECT_EQ(log.count("_started:0, _detached:0"), 1u);
    // Binding copies the shared_ptr into the arguments, so a use count of 1 afterwards proves that
    // the refused post destroyed its copy.
    EXPECT_FALSE(queue.postInternal(TURBO_HERE, 0, false, nullptr, &Counter::add, counter, 1));
    EXPECT_EQ(counter.use_count(), 1) << "refused arguments are released";

    ASSERT_TRUE(queue.start());
    queue.detachFromLooper(TURBO_HERE);
    EXPECT_FALSE(queue.start()) << "a detached queue never starts";
    EXPECT_FALSE(queue.post(TURBO_HERE, [] {}));
    EXPECT_EQ(log.count("_started:1, _detached:1"), 1u);
    // post answers a refusal with false; postAndWait has a status for it.
    EXPECT_EQ(queue.postAndWait(TURBO_HERE, 1000000, [] {}), TaskStatus::Rejected);
}

TEST(TaskQueueTest, MemberFunctionsRunWithBoundArguments) {
    TaskQueue queue(Looper::create("bind", 0));
    ASSERT_TRUE(queue.start());
    auto counter = std::make_shared<Counter>();
    Counter plain;
    ASSERT_TRUE(queue.postInternal(TURBO_HERE, 0, false, nullptr, &Counter::add, counter, 2));
    // A raw pointer keeps nothing alive. plain is declared after queue and so destroyed before it,
    // which is why the wait below must come first.
    ASSERT_TRUE(queue.postInternal(TURBO_HERE, 0, false, nullptr, &Counter::add, &plain, 5));
    // An empty task serves as a barrier: immediate tasks run in posting order, so once it has
    // finished, both adds are done.
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 2000000, [] {}), TaskStatus::Finished);
    EXPECT_EQ(counter->total(), 2);
    EXPECT_EQ(plain.total(), 5);
    EXPECT_EQ(counter.use_count(), 1) << "the task let go of its owner after running";
}

TEST(TaskQueueTest, StatusFutureFollowsTheTask) {
    TaskQueue queue(Looper::create("status", 0));
    ASSERT_TRUE(queue.start());
    // hold keeps the task queued behind another one, inside proves that it has begun, and release
    // lets it end. Each status can thus be read without relying on timing.
    Gate hold, inside, release;
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { hold.wait(); }));
    std::shared_ptr<TaskQueue::StatusFuture> future;
    ASSERT_TRUE(queue.postInternal(TURBO_HERE, 0, false, &future, [&] {
        inside.open();
        release.wait();
    }));
    ASSERT_TRUE(future);
    EXPECT_EQ(future->waitFor(0), TaskStatus::Posted);
    hold.open();
    inside.wait();
    EXPECT_EQ(future->waitFor(0), TaskStatus::Running);
    EXPECT_EQ(future->waitFor(1000), TaskStatus::Running) << "time-out gives the status of the moment";
    release.open();
    EXPECT_EQ(future->waitFor(2000000), TaskStatus::Finished);
}

TEST(TaskQueueTest, PostAndWaitResults) {
    auto looper = Looper::create("wait", 0);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());

    util::ObjectHolder<int> result;
    // The holder is captured by value, yet the write shows up in the test's own copy: copies share
    // one int.
    EXPECT_EQ(queue.postAndWait(TURBO_HERE, 2000000, [result] { result.get() = 42; }), TaskStatus::Finished);
    EXPECT_EQ(result.get(), 42);

    Gate hold;
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { hold.wait(); }));
    std::atomic<bool> ran{false};
    // With the loop blocked and no time to wait, the call gives up while its task is still queued.
    // The task is not withdrawn, so ran must stay alive until it has run.
    EXPECT_EQ(queue.postAndWait(TURBO_HERE, 0, [&] { ran = true; }), TaskStatus::Posted);
    hold.open();
    EXPECT_TRUE(waitUntil([&] { return ran.load(); })) << "the task still runs after a time-out";
}

// Time-outs too large for the clock's arithmetic wait for the task instead of
// answering at once.
TEST(TaskQueueTest, PostAndWaitWithAHugeTimeOutWaitsForTheTask) {
    TaskQueue queue(Looper::create("hugewait", 0));
    ASSERT_TRUE(queue.start());
    // 10^16 us is 10^19 ns, more than the roughly 9.22 * 10^18 an int64_t can hold, so a
    // conversion to nanoseconds would overflow. The second value is one past the longest wait, and
    // the last overflows as soon as a current time is added.
    for (int64_t timeoutUs :
         {int64_t{10'000'000'000'000'000}, kLongestWaitUs + 1, std::numeric_limits<int64_t>::max()}) {
        Gate inside, release;
        std::atomic<int> status{-1};
        // postAndWait blocks its caller until release opens, so it needs a thread other than the
        // one that opens the gate.
        std::thread poster([&] {
            status = static_cast<int>(queue.postAndWait(TURBO_HERE, timeoutUs, [&] {
                inside.open();
                release.wait();
            }));
        });
        // The task cannot finish before release opens. A call that answered at once would
        // therefore have left Posted or Running in status.
        inside.wait();
        release.open();
        poster.join();
        EXPECT_EQ(status.load(), static_cast<int>(TaskStatus::Finished)) << timeoutUs;
    }
}

// Delays beyond the clock's range are due never: they neither wrap into the
// past (and run at once) nor keep the loop from sleeping.
TEST(TaskQueueTest, DelaysBeyondTheClockNeverRun) {
    // The largest value alone could pass as a special case. With max - 1, a current time of 2 us
    // already pushes the sum past the range.
    for (int64_t delayUs : {int64_t{10'000'000'000'000'000}, std::numeric_limits<int64_t>::max() - 1,
                            std::numeric_limits<int64_t>::max()}) {
        // Declared outside the block so that it outlives the loop thread and can be read once more
        // after the join.
        std::atomic<bool> farRan{false};
        {
            auto looper = Looper::create("far", 0);
            TaskQueue queue(looper);
            ASSERT_TRUE(queue.start());
            ASSERT_TRUE(queue.postRepeatedInternal(TURBO_HERE, 0, delayUs, 0, [&] { farRan = true; }));
            // A wrapped due time would have put the far task first.
            ASSERT_EQ(queue.postAndWait(TURBO_HERE, 5000000, [] {}), TaskStatus::Finished) << delayUs;
            EXPECT_FALSE(farRan.load()) << delayUs;
            // The far task is neither run nor dropped; it stays in the queue.
            EXPECT_EQ(looper->pendingTaskCount(), 1u) << delayUs;
        }  // detaches, then joins the loop: both need its lock
        EXPECT_FALSE(farRan.load()) << delayUs;
    }

    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("farfake", 0, clock);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    std::atomic<bool> farRan{false};
    ASSERT_TRUE(
        queue.postRepeatedInternal(TURBO_HERE, 0, std::numeric_limits<int64_t>::max(), 0, [&] { farRan = true; }));
    ASSERT_TRUE(clock->waitForPending(1));
    // Jumps by 2^62 us, about half of what an int64_t can hold, so a due time cut down to
    // something smaller would come up here.
    clock->advanceUs(int64_t{1} << 62);
    // Waits for the loop to sleep again with nothing due at the new time, so a run set off by the
    // jump would already have happened.
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_FALSE(farRan.load());
}

// An interval too large to add to the due time means "not again".
TEST(TaskQueueTest, HugeIntervalRunsOnce) {
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("hugeinterval", 0, clock);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    std::atomic<int> runs{0};
    ASSERT_TRUE(queue.postRepeatedInternal(TURBO_HERE, 0, 0, std::numeric_limits<int64_t>::max(), [&] { ++runs; }));
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }));
    // A wrapped due time would put the task back in front of these.
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 5000000, [] {}), TaskStatus::Finished);
    // runs reaches 1 while the task body is still executing, so the first wait may only prove that
    // this run ended. The second gives a task put back with a wrapped due time its chance to run.
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 5000000, [] {}), TaskStatus::Finished);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(looper->pendingTaskCount(), 1u) << "it stays, due never";
}

TEST(TaskQueueTest, PostAndWaitOnItsOwnLoopWaitsTheWholeTimeOut) {
    TaskQueue queue(Looper::create("ownwait", 0));
    ASSERT_TRUE(queue.start());
    std::atomic<bool> innerRan{false};
    // Needs no atomic: the loop thread writes it inside the outer task, and the test reads it only
    // after the wait for that task has returned.
    TaskStatus inner = TaskStatus::Created;
    // The inner task is queued behind the outer one, which occupies the loop while it waits. The
    // inner wait therefore lasts its full 10 ms and ends with Posted; the inner task runs once the
    // outer one returns.
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 2000000,
                                [&] { inner = queue.postAndWait(TURBO_HERE, 10000, [&] { innerRan = true; }); }),
              TaskStatus::Finished);
    EXPECT_EQ(inner, TaskStatus::Posted);
    EXPECT_TRUE(waitUntil([&] { return innerRan.load(); }));
}

TEST(TaskQueueTest, DetachWakesAPendingPostAndWaitWithRemoved) {
    auto looper = Looper::create("removed", 0);
    TaskQueue blocker(looper);
    TaskQueue waiter(looper);
    ASSERT_TRUE(blocker.start());
    ASSERT_TRUE(waiter.start());
    Gate inside, hold;
    ASSERT_TRUE(blocker.post(TURBO_HERE, [&] {
        inside.open();
        hold.wait();
    }));
    inside.wait();
    std::atomic<int> status{-1};
    std::thread t([&] {
        status = static_cast<int>(waiter.postAndWait(TURBO_HERE, 5000000, [] { ADD_FAILURE() << "removed task ran"; }));
    });
    // The running blocker is not counted, so 1 means that the waiter's task has arrived. Detaching
    // earlier could make the post fail with Rejected instead of Removed.
    ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 1; }));
    waiter.detachFromLooper(TURBO_HERE);
    // Joined before hold opens: the wake-up has to come from the detach, not from the loop moving
    // on.
    t.join();
    EXPECT_EQ(status.load(), static_cast<int>(TaskStatus::Removed));
    hold.open();
}

TEST(TaskQueueTest, DetachRemovesOnlyItsOwnTasks) {
    auto looper = Looper::create("shared", 0);
    TaskQueue a(looper), b(looper);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    Gate hold;
    std::atomic<int> aRuns{0}, bRuns{0};
    ASSERT_TRUE(a.post(TURBO_HERE, [&] { hold.wait(); }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.post(TURBO_HERE, [&] { ++aRuns; }));
        ASSERT_TRUE(b.post(TURBO_HERE, [&] { ++bRuns; }));
    }
    std::thread detacher([&] { b.detachFromLooper(TURBO_HERE); });
    // The loop is still held by a task of the other queue here. A detach that waited for any
    // running task, not just its own queue's, would hang at this join.
    detacher.join();
    hold.open();
    EXPECT_EQ(b.postAndWait(TURBO_HERE, 1000, [] {}), TaskStatus::Rejected);
    ASSERT_EQ(a.postAndWait(TURBO_HERE, 2000000, [] {}), TaskStatus::Finished);
    EXPECT_EQ(aRuns.load(), 3);
    EXPECT_EQ(bRuns.load(), 0);
}

// Posters do not take the queue lock: the looper reads the detached flag under
// its own lock. A post racing a detach is either removed by it or refused.
TEST(TaskQueueTest, PostsRacingADetachNeverRunAfterIt) {
    for (int round = 0; round < 20; ++round) {
        auto looper = Looper::create("race", 0);
        TaskQueue queue(looper);
        TaskQueue other(looper);
        ASSERT_TRUE(queue.start());
        ASSERT_TRUE(other.start());
        std::atomic<bool> detached{false}, stop{false};
        std::atomic<int> posted{0}, ranAfterDetach{0}, acceptedAfterDetach{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p) {
            posters.emplace_back([&] {
                while (!stop.load()) {
                    // Read before the post, so that true proves the whole post came after the
                    // detach. Read afterwards, it would also count posts accepted just before the
                    // detach.
                    const bool wasDetached = detached.load();
                    const bool accepted = queue.post(TURBO_HERE, [&] {
                        if (detached.load()) ++ranAfterDetach;
                    });
                    if (accepted) ++posted;
                    if (accepted && wasDetached) ++acceptedAfterDetach;
                }
            });
        }
        // Lets the posters get going first, so that the detach meets posts in progress.
        ASSERT_TRUE(waitUntil([&] { return posted.load() > 50; }));
        queue.detachFromLooper(TURBO_HERE);
        // Set only once the detach has returned; a task that sees true has therefore run too late.
        detached = true;
        // The posters go on for a moment so that posts after the detach are tried as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        for (auto& t : posters) t.join();
        // Anything that slipped in after the removal would run before this.
        ASSERT_EQ(other.postAndWait(TURBO_HERE, 5000000, [] {}), TaskStatus::Finished);
        EXPECT_EQ(ranAfterDetach.load(), 0) << "round " << round;
        EXPECT_EQ(acceptedAfterDetach.load(), 0) << "round " << round;
    }
}

TEST(TaskQueueTest, DetachFromAnotherThreadWaitsForTheRunningTask) {
    auto looper = Looper::create("detach", 0);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    Gate inside, release;
    std::atomic<bool> taskDone{false}, detached{false}, finalizerAfterTask{false}, finalizerOnLoop{false};
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] {
        inside.open();
        release.wait();
        taskDone = true;
    }));
    inside.wait();
    std::thread detacher([&] {
        queue.detachFromLooperWithFinalizer(TURBO_HERE, [&] {
            finalizerAfterTask = taskDone.load();
            finalizerOnLoop = looper->isLooperThread();
        });
        detached = true;
    });
    // The detach's join task waits behind the running one.
    ASSERT_TRUE(waitUntil([&] { return looper->pendingTaskCount() == 1; }));
    EXPECT_FALSE(detached.load()) << "detach waits for the running task";
    // Has to come before the join: the detach waits for the task, and the task waits for this
    // gate.
    release.open();
    detacher.join();
    EXPECT_TRUE(taskDone.load());
    EXPECT_TRUE(finalizerAfterTask.load());
    EXPECT_TRUE(finalizerOnLoop.load());
}

TEST(TaskQueueTest, DetachFromItsOwnTaskDoesNotWaitForItself) {
    auto clock = std::make_shared<FakeClock>();
    auto looper = Looper::create("selfdetach", 0, clock);
    auto queue = std::make_shared<TaskQueue>(looper);
    ASSERT_TRUE(queue->start());
    std::atomic<int> runs{0};
    // The task that calls detach is itself the running one, so waiting for it would never end. It
    // captures a raw pointer, as a shared_ptr would let the task keep its own queue alive.
    ASSERT_TRUE(queue->postRepeatedInternal(TURBO_HERE, 0, 0, 1000, [&runs, q = queue.get()] {
        q->detachFromLooper(TURBO_HERE);
        ++runs;
    }));
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }));
    // Ten intervals of 1000 us pass, enough for a task that was still repeating to run again.
    clock->advanceUs(10000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(runs.load(), 1) << "the repeated task stopped repeating";
}

TEST(TaskQueueTest, FinalizerOfQueueNeverStartedIsDropped) {
    TaskQueue queue(Looper::create("never", 0));
    bool ran = false;
    // No loop ever ran for this queue, so the finalizer is called on no thread. Cleanup that must
    // happen cannot rely on it alone.
    queue.detachFromLooperWithFinalizer(TURBO_HERE, [&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(TaskQueueTest, NegativeDelayRunsAfterPendingImmediateTasks) {
    auto looper = Looper::create("negative", 0);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    Gate hold;
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
    };
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { hold.wait(); }));
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { record(1); }));
    // Posted before record(2) yet expected after it: a negative delay neither puts a task ahead of
    // the others nor holds its place among immediate ones.
    ASSERT_TRUE(queue.postRepeatedInternal(TURBO_HERE, 0, -5000, 0, [&] { record(3); }));
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { record(2); }));
    hold.open();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskQueueTest, HasTaskAndRemovalByTaskId) {
    auto looper = Looper::create("ids", 0);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    const int32_t kRender = TaskQueue::generateTaskId();
    const int32_t kControl = TaskQueue::generateTaskId();
    Gate hold;
    std::atomic<int> renders{0}, controls{0};
    ASSERT_TRUE(queue.post(TURBO_HERE, [&] { hold.wait(); }));
    ASSERT_TRUE(queue.postInternal(TURBO_HERE, kRender, false, nullptr, [&] { ++renders; }));
    ASSERT_TRUE(queue.postInternal(TURBO_HERE, kControl, false, nullptr, [&] { ++controls; }));
    EXPECT_TRUE(queue.hasTask(kRender));
    // The loop is blocked, so the task is certainly still pending; otherwise it might have run
    // before the removal.
    queue.removePendingTasks(kRender);
    EXPECT_FALSE(queue.hasTask(kRender));
    EXPECT_TRUE(queue.hasTask(kControl));
    hold.open();
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 2000000, [] {}), TaskStatus::Finished);
    EXPECT_EQ(renders.load(), 0);
    EXPECT_EQ(controls.load(), 1);
    queue.detachFromLooper(TURBO_HERE);
    EXPECT_FALSE(queue.hasTask(kControl));
}

TEST(TaskQueueTest, MoveBeforeStartCarriesMarkerAndCallback) {
    int finished = 0;
    int64_t marker;
    {
        TaskQueue original(Looper::create("moved", 0));
        marker = original.marker();
        original.setOnFinished([&finished](const TaskQueue&) { ++finished; });
        // The looper, marker and callback go over to the new queue, and the old one is left
        // without a looper.
        TaskQueue moved(std::move(original));
        EXPECT_EQ(moved.marker(), marker);
        EXPECT_EQ(original.looper(), nullptr);
        EXPECT_TRUE(moved.start());
    }
    // Both queues are destroyed at the end of the block. If the emptied one also reported, this
    // would be 2.
    EXPECT_EQ(finished, 1) << "only the moved-to queue reports its end";
}

}  // namespace
}  // namespace turbo

namespace turbo {
namespace {

TEST(TaskQueueTest, AssertOnLoopPassesOnTheLoopAndAbortsElsewhere) {
    auto looper = Looper::create("assert_on_loop", 0);
    TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    std::atomic<bool> ran{false};
    EXPECT_EQ(queue.postAndWait(TURBO_HERE, 5'000'000,
                                [&] {
                                    TURBO_ASSERT_ON_LOOP(queue);
                                    ran = true;
                                }),
              TaskStatus::Finished);
    EXPECT_TRUE(ran);
    // A loop thread is running, so a plain fork would be risky. In this style the child runs the
    // test again from its start up to the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TURBO_ASSERT_ON_LOOP(queue), "must run on its queue's loop thread");
    queue.detachFromLooper(TURBO_HERE);
}

}  // namespace
}  // namespace turbo
