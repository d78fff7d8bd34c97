/*
 * Checks the order, the thread and the stop behaviour of PlatformTaskQueue against the real main
 * thread loop of the process. Several tests hold that thread at a gate, so that posted work stays
 * queued until the gate opens. Tasks write to a Recorder, which notes each value and whether it
 * arrived on the main thread. The loop is shared by all tests, so each one drains it, or waits for
 * its running batch, before the locals its tasks refer to go away.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ostreo/d2/platform/platform_task_queue.h"
#include "ostreo/turbo/gate.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

// Runs fn on the main thread and waits for it (hang guard only).
template <class Fn>
auto onMain(Fn fn) {
    // A packaged_task is move-only while std::function needs a copyable callable, so the
    // dispatched lambda refers to this local one. get below blocks until the task has run, and
    // passes on its result or exception. Call this from another thread: on the main thread it
    // would wait for a call queued behind itself.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    MainThreadLoop::instance().dispatch([&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result.get();
}

// Every call dispatched before this one has run once it returns.
void drainMain() {
    onMain([] { return 0; });
}

// Locked because the main thread may add values while the test thread reads them.
class Recorder {
public:
    void add(int value) {
        std::lock_guard lock(_mutex);
        _values.push_back(value);
        _onMain.push_back(MainThreadLoop::instance().isCurrent());
    }
    std::vector<int> values() {
        std::lock_guard lock(_mutex);
        return _values;
    }
    bool allOnMain() {
        std::lock_guard lock(_mutex);
        // An empty recorder also answers true, so the tests that ask this check the recorded
        // values first.
        for (bool b : _onMain)
            if (!b) return false;
        return true;
    }

private:
    std::mutex _mutex;
    std::vector<int> _values;
    std::vector<bool> _onMain;
};

// The task refers to the recorder and does not copy it, so the recorder must outlive every task
// that can still run.
std::unique_ptr<PlatformTask> record(Recorder& recorder, int value) {
    return std::make_unique<PlatformTask>([&recorder, value] { recorder.add(value); });
}

TEST(PlatformTaskQueueTest, PostFromMainThreadRunsBeforePostReturnsAheadOfQueued) {
    PlatformTaskQueue queue;
    Recorder recorder;
    turbo::Gate release;
    // Hold the main thread so the queued task cannot run yet.
    MainThreadLoop::instance().dispatch([&release] { release.wait(); });
    EXPECT_EQ(queue.postTask(record(recorder, 1)), 1);  // queued: the wake-up answers true
    release.open();
    const auto answer = onMain([&] {
        int a = queue.postTask(record(recorder, 2));
        // The queued task's wake-up ran before this call; post again behind a held queue.
        return std::make_pair(a, recorder.values());
    });
    EXPECT_EQ(answer.first, 1);
    EXPECT_EQ(answer.second, (std::vector<int>{1, 2}));

    // A main-thread post overtakes a task still waiting in the queue.
    turbo::Gate hold;
    std::vector<int> seenAtReturn;
    MainThreadLoop::instance().dispatch([&] {
        hold.wait();
        queue.postTask(record(recorder, 4));
        seenAtReturn = recorder.values();
    });
    std::thread other([&] { queue.postTask(record(recorder, 3)); });
    // Joining before the gate opens makes sure 3 is queued while the held call has not yet posted
    // 4. That call then runs 4 at once and copies {1, 2, 4}; the wake-up for 3 stands behind it in
    // the loop, so 3 comes last.
    other.join();
    hold.open();
    drainMain();
    EXPECT_EQ(seenAtReturn, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 4, 3}));
    EXPECT_TRUE(recorder.allOnMain());
}

// The main thread is not held here, so the 200 tasks may be split over any number of batches. The
// order must survive the splits: tasks join the deque at the back and each batch runs from the
// front.
TEST(PlatformTaskQueueTest, TasksFromOneThreadRunOnMainInPostingOrder) {
    PlatformTaskQueue queue;
    Recorder recorder;
    std::thread poster([&] {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(queue.postTask(record(recorder, i)), 1);
    });
    poster.join();
    drainMain();
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(recorder.values(), expected);
    EXPECT_TRUE(recorder.allOnMain());
}

TEST(PlatformTaskQueueTest, TasksFromSeveralThreadsKeepEachThreadsOrder) {
    PlatformTaskQueue queue;
    Recorder recorder;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            // Each value carries its thread and its index: thread 2 with index 37 gives 2037, read
            // back below as 2037 / 1000 = 2 and 2037 % 1000 = 37. This holds while kPerThread is
            // at most 1000.
            for (int i = 0; i < kPerThread; ++i) queue.postTask(record(recorder, t * 1000 + i));
        });
    }
    for (auto& p : posters) p.join();
    drainMain();
    const auto values = recorder.values();
    ASSERT_EQ(values.size(), static_cast<size_t>(kThreads * kPerThread));
    // Starting at -1 lets index 0 pass the greater-than check. With 400 values in all and strictly
    // rising indexes per thread, none can be missing or repeated.
    std::vector<int> last(kThreads, -1);
    for (int v : values) {
        EXPECT_GT(v % 1000, last[v / 1000]) << "thread " << v / 1000;
        last[v / 1000] = v % 1000;
    }
    EXPECT_TRUE(recorder.allOnMain());
}

TEST(PlatformTaskQueueTest, TaskPostedFromInsideATaskRunsInsideIt) {
    PlatformTaskQueue queue;
    Recorder recorder;
    // Starts at -1, which postTask does not return, so an inner post that never ran would show.
    std::atomic<int> innerAnswer{-1};
    queue.postTask(std::make_unique<PlatformTask>([&] {
        recorder.add(1);
        // Already on the main thread, so this runs the task before it returns and 2 lands between
        // 1 and 3. That path takes no lock of the queue or the runner.
        innerAnswer = queue.postTask(record(recorder, 2));
        recorder.add(3);
    }));
    drainMain();
    EXPECT_EQ(innerAnswer.load(), 1);
    EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 3}));
}

TEST(PlatformTaskQueueTest, AfterStopOnlyMainThreadPostsRun) {
    PlatformTaskQueue queue;
    Recorder recorder;
    turbo::Gate hold;
    MainThreadLoop::instance().dispatch([&hold] { hold.wait(); });
    queue.postTask(record(recorder, 1));  // queued, then dropped by stop
    queue.stop();
    // This task is stored and its wake-up dispatched, but the runner no longer has a delegate, so
    // nothing takes it out of the deque. The post of 3 below does not go through the delegate: on
    // the main thread postTask runs it directly.
    std::thread other([&] { queue.postTask(record(recorder, 2)); });
    other.join();
    hold.open();
    EXPECT_EQ(onMain([&] { return queue.postTask(record(recorder, 3)); }), 1);
    drainMain();
    EXPECT_EQ(recorder.values(), (std::vector<int>{3}));
}

TEST(PlatformTaskQueueTest, StopFromInsideATaskDoesNotBlock) {
    PlatformTaskQueue queue;
    Recorder recorder;
    queue.postTask(std::make_unique<PlatformTask>([&] {
        // The main thread already holds the runner's mutex for this batch, and stop locks it a
        // second time. That works because the mutex is recursive; a plain one does not allow it.
        queue.stop();
        recorder.add(1);
    }));
    drainMain();
    EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
}

TEST(PlatformTaskQueueTest, PendingWakeUpAfterTheQueueIsGoneDoesNothing) {
    Recorder recorder;
    turbo::Gate hold;
    MainThreadLoop::instance().dispatch([&hold] { hold.wait(); });
    {
        // At the end of this scope the destructor finds no batch in progress, so it returns
        // although the main thread is held. Task 1 is dropped there, while the wake-up's own
        // reference keeps the runner alive.
        PlatformTaskQueue queue;
        std::thread other([&] { EXPECT_EQ(queue.postTask(record(recorder, 1)), 1); });
        other.join();
    }  // the wake-up is still waiting behind the held main thread
    hold.open();
    drainMain();
    EXPECT_TRUE(recorder.values().empty());
}

TEST(PlatformTaskQueueTest, StopWaitsForABatchInProgress) {
    auto queue = std::make_unique<PlatformTaskQueue>();
    turbo::Gate entered;
    turbo::Gate release;
    std::atomic<bool> finished{false};
    queue->postTask(std::make_unique<PlatformTask>([&] {
        entered.open();
        release.wait();
        finished = true;
    }));
    // The batch must have begun before stop is called, or stop could drop the task unrun and would
    // have nothing to wait for.
    entered.wait();
    std::atomic<bool> stopped{false};
    std::atomic<long> stopperTid{0};
    std::thread stopper([&] {
        // Published before stop is called, so the test can watch this thread fall asleep; 0 means
        // it has not started yet.
        stopperTid = static_cast<long>(syscall(SYS_gettid));
        queue->stop();
        stopped = true;
    });
    // Wait until the stopping thread blocks on the runner's lock.
    ASSERT_TRUE(turbo::testkit::waitUntil(
        [&] { return stopperTid.load() != 0 && turbo::testkit::kernelThreadAsleep(stopperTid.load()); },
        std::chrono::seconds(20)));
    // The stopper is asleep and has not passed stop, although the task is still held at its gate.
    // Once the gate opens, stop can return only after the batch ends, which is why finished must
    // be true after the join.
    EXPECT_FALSE(stopped.load());
    release.open();
    stopper.join();
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace d2
