/*
 * Tests the thread pool's sizing, growth, shrinking and stop, the process-wide pool, and the
 * relative wait of the condition wrapper. Workers are held busy with gates, and the tests poll the
 * pool's counters until it has reached the state they need, so they don't rest on fixed sleeps.
 * Which worker ran a task is told by its kernel thread name, whose number rises with each worker
 * created. Log lines are captured where a refusal or a full pool shows only there.
 */
#include "ostreo/turbo/thread_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ostreo/turbo/condition.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/test_support.h"
#include "ostreo/turbo/velora_env.h"

namespace turbo {
namespace {

using testkit::Gate;
using testkit::LogCapture;
using testkit::waitUntil;

// Rows give the four constructor arguments, then the expected sizes. In {3, 1, 6, 0} the zero
// time-out turns the start count into 0; in {9, 1, 2, 100} the start count is cut to the maximum
// of 2.
TEST(ThreadPoolTest, SizesAreClamped) {
    struct Case {
        uint64_t start, core, max, idleMs;
        uint64_t wantStart, wantCore, wantMax;
    };
    for (Case c : {Case{0, 1, 0, 100, 0, 1, 1}, Case{0, 1, 5000, 100, 0, 1, 1024}, Case{3, 9, 4, 100, 3, 4, 4},
                   Case{3, 1, 6, 0, 0, 1, 6}, Case{9, 1, 2, 100, 2, 1, 2}}) {
        ThreadPool pool(c.start, c.core, c.max, c.idleMs);
        EXPECT_EQ(pool.maxCount(), c.wantMax);
        EXPECT_EQ(pool.coreCount(), c.wantCore);
        EXPECT_EQ(pool.startCount(), c.wantStart);
        EXPECT_EQ(pool.workerCount(), c.wantStart);
    }
}

TEST(ThreadPoolTest, GrowsToItsMaximumThenQueues) {
    LogCapture log;
    ThreadPool pool(0, 1, 6, 15000);
    EXPECT_EQ(pool.workerCount(), 0u);
    std::string firstName;
    ASSERT_TRUE(pool.execute([&] { firstName = testkit::kernelThreadName(turbo::gettid()); }));
    // The idle count rises only after the task has returned and the worker holds the mutex again,
    // so firstName is completely written by the time it is compared.
    ASSERT_TRUE(waitUntil([&] { return pool.idleWorkerCount() == 1; }));
    EXPECT_EQ(firstName, "velora_pool1");

    Gate release;
    std::atomic<int> running{0}, done{0};
    auto blocker = [&] {
        ++running;
        release.wait();
        ++done;
    };
    // One at a time, so each finds no idle worker and adds one.
    for (int i = 1; i <= 6; ++i) {
        // The worker left idle above takes the first blocker; the next five each add a worker,
        // which makes 1 + 5 = 6.
        ASSERT_TRUE(pool.execute(blocker));
        ASSERT_TRUE(waitUntil([&] { return running.load() == i; }));
    }
    EXPECT_EQ(pool.workerCount(), 6u);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.execute(blocker));
    EXPECT_EQ(pool.workerCount(), 6u);
    // The line is logged before the task is pushed, so the four queued blockers report 0, 1, 2 and
    // 3 pending tasks.
    for (int pending = 0; pending < 4; ++pending) {
        std::string line = "no workers available! workerSize:6, pendingTasks:" + std::to_string(pending);
        EXPECT_EQ(log.count(line), 1u) << line;
    }
    release.open();
    // Six blockers that held the workers and four from the queue make 10.
    EXPECT_TRUE(waitUntil([&] { return done.load() == 10; }));
}

TEST(ThreadPoolTest, WorkersBeyondTheCoreEndAfterTheIdleTimeOut) {
    ThreadPool pool(0, 1, 3, 20);
    Gate release;
    std::atomic<int> running{0};
    std::mutex namesLock;
    std::set<std::string> names;
    // All three tasks block, so no worker is idle when the next one arrives and the pool reaches
    // its maximum of 3.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.execute([&] {
            {
                std::lock_guard guard(namesLock);
                names.insert(testkit::kernelThreadName(turbo::gettid()));
            }
            ++running;
            release.wait();
        }));
    }
    ASSERT_TRUE(waitUntil([&] { return running.load() == 3; }));
    release.open();
    // With a core count of 1, two of the three workers run out their 20 ms and leave the list.
    EXPECT_TRUE(waitUntil([&] { return pool.workerCount() == 1; }));
    // The core worker went idle first, so the last surplus worker's whole
    // time-out began after it: by now a timed wait of its own would have run
    // out. It must still be the one that takes the next task.
    std::string lastName;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.execute([&] {
        lastName = testkit::kernelThreadName(turbo::gettid());
        ran = true;
    }));
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }, std::chrono::milliseconds(10000)));
    // The set holds the names of the first three workers; a replacement would be called
    // velora_pool4 and not be found.
    EXPECT_EQ(names.count(lastName), 1u) << lastName << " is a new worker";
    EXPECT_EQ(pool.workerCount(), 1u) << "the core worker waits without a time-out";
}

TEST(ThreadPoolTest, ZeroIdleTimeOutEndsSurplusWorkersAtOnce) {
    // The zero time-out overrides the start count of 4, so there are no workers until the first
    // task.
    ThreadPool pool(4, 0, 4, 0);
    EXPECT_EQ(pool.workerCount(), 0u);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.execute([&] { ran = true; }));
    // With no core workers and no time-out, the worker leaves as soon as it finds the queue empty
    // after its task.
    EXPECT_TRUE(waitUntil([&] { return ran.load() && pool.workerCount() == 0; }));
}

TEST(ThreadPoolTest, JoinRefusesLaterTasksAndDropsQueuedOnes) {
    LogCapture log;
    auto pool = std::make_unique<ThreadPool>(0, 1, 1, 15000);
    Gate inside, release;
    std::atomic<bool> queuedRan{false};
    // The queued task captures a copy, so the use count tells whether that task has been
    // destroyed.
    auto owner = std::make_shared<int>(0);
    ASSERT_TRUE(pool->execute([&] {
        inside.open();
        release.wait();
    }));
    // The only worker is now inside the first task, so the next one has to stay queued.
    inside.wait();
    ASSERT_TRUE(pool->execute([&queuedRan, owner] { queuedRan = true; }));
    // Joined from another thread because join() blocks until the worker returns, which it can't do
    // before the gate opens below.
    std::thread joiner([&] { pool->join(); });
    // join() takes the workers out as it stops the pool; only then may the
    // busy worker come back for the queued task.
    ASSERT_TRUE(waitUntil([&] { return pool->workerCount() == 0; }));
    release.open();
    joiner.join();
    EXPECT_FALSE(pool->execute([] {}));
    EXPECT_EQ(log.count("thread pool is not running, task ignored"), 1u);
    // The destructor's own join() returns at once on the stopped pool; it then destroys the queue
    // and with it the captured owner.
    pool.reset();
    EXPECT_FALSE(queuedRan.load());
    EXPECT_EQ(owner.use_count(), 1) << "queued tasks are destroyed unrun";
}

// An idle time-out too large for the clock's arithmetic keeps the surplus
// worker waiting rather than ending it at once.
TEST(ThreadPoolTest, HugeIdleTimeOutKeepsTheWorker) {
    // A core count of 0 sends the worker into the timed wait, where the time-out is converted; a
    // core worker would wait without one.
    ThreadPool pool(0, 0, 1, std::numeric_limits<uint64_t>::max());
    std::string first, second;
    Gate ran, ranAgain;
    ASSERT_TRUE(pool.execute([&] {
        first = testkit::kernelThreadName(turbo::gettid());
        ran.open();
    }));
    ran.wait();
    // Without this wait the second task could arrive before the worker is counted idle, and the
    // pool of 1 would merely queue it.
    ASSERT_TRUE(waitUntil([&] { return pool.idleWorkerCount() == 1; }));
    ASSERT_TRUE(pool.execute([&] {
        second = testkit::kernelThreadName(turbo::gettid());
        ranAgain.open();
    }));
    ranAgain.wait();
    EXPECT_EQ(first, "velora_pool1");
    // Had the wait ended at once, the second task would have run on a new worker, velora_pool2.
    EXPECT_EQ(second, "velora_pool1") << "the idle worker took the second task";
}

// A member function can be bound to a shared_ptr: std::bind_front calls it through the pointer and
// its stored copy keeps the object alive until the task is gone. The two calls add 3 and 4.
TEST(ThreadPoolTest, MarkerAndMemberFunctionForms) {
    struct Sink {
        std::atomic<int> total{0};
        void add(int n) { total += n; }
    };
    auto sink = std::make_shared<Sink>();
    ThreadPool pool(0, 1, 2, 15000);
    ASSERT_TRUE(pool.executeWithMarkerAndIdentity(nullptr, 0, &Sink::add, sink, 3));
    ASSERT_TRUE(pool.execute(&Sink::add, sink, 4));
    EXPECT_TRUE(waitUntil([&] { return sink->total.load() == 7; }));
}

TEST(ThreadPoolTest, EnvironmentPoolIsProcessWide) {
    // A reference to a pool that other code in the process may use too, so the test checks its
    // fixed sizes and not its worker count.
    auto& pool = velora::VeloraEnv::threadPool();
    EXPECT_EQ(&pool, &velora::VeloraEnv::threadPool());
    EXPECT_EQ(pool.maxCount(), 6u);
    EXPECT_EQ(pool.coreCount(), 1u);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.execute([&] { ran = true; }));
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(ConditionTest, WaitRelativeTimesOutOrWakes) {
    Mutex mutex;
    Condition condition;
    mutex.lock();
    auto start = std::chrono::steady_clock::now();
    int rc = condition.waitRelative(mutex, 20000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    mutex.unlock();
    EXPECT_EQ(rc, ETIMEDOUT);
    // The time-out is in microseconds, 20000 being 20 ms; one millisecond of slack is allowed.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19));

    bool flag = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Mutex::Autolock lock(mutex);
        flag = true;
        condition.signal();
    });
    mutex.lock();
    // The flag decides, not the wake-up: the loop goes on after a wake without the flag and stops
    // on a non-zero code.
    int woken = 0;
    while (!flag && woken == 0) woken = condition.waitRelative(mutex, 5000000);
    mutex.unlock();
    signaller.join();
    EXPECT_EQ(woken, 0);
    EXPECT_TRUE(flag);
}

// A time-out near the int64 limit waits for the signal instead of failing
// with an invalid deadline.
TEST(ConditionTest, WaitRelativeWithAHugeTimeOutWaitsForTheSignal) {
    // Each value is too large to be turned into int64 nanoseconds: even the smallest, 10^16 µs,
    // would be 10^19 ns, above the limit of about 9.2 * 10^18.
    for (int64_t timeoutUs : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 999999,
                              int64_t{10'000'000'000'000'000}}) {
        Mutex mutex;
        Condition condition;
        bool flag = false;
        mutex.lock();
        // The signaller gets the mutex only once the waiter sleeps in the wait.
        std::thread signaller([&] {
            Mutex::Autolock lock(mutex);
            flag = true;
            condition.signal();
        });
        int rc = 0;
        while (!flag && rc == 0) rc = condition.waitRelative(mutex, timeoutUs);
        mutex.unlock();
        signaller.join();
        // A failed wait would end the loop with a non-zero code, possibly before the flag is set.
        EXPECT_EQ(rc, 0) << timeoutUs;
        EXPECT_TRUE(flag) << timeoutUs;
    }
}

}  // namespace
}  // namespace turbo
