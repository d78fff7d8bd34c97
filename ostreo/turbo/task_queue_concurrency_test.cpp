#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/test_support.h"

namespace turbo {
namespace {

using testkit::Gate;
using testkit::waitUntil;

// A component that is freed as soon as its queue is detached, as owners do.
struct DetachedComponent {
    explicit DetachedComponent(std::shared_ptr<Looper> looper) : queue(std::move(looper)) {}
    std::vector<int> state = std::vector<int>(8, 0);
    TaskQueue queue;
};

// Removals through the queue, from other threads and from the queue's own
// running task, race with a detach. The detach must still wait for the running
// task and run the finalizer after it, so freeing the component afterwards is
// safe (ASan reports any task still touching it).
TEST(TaskQueueConcurrencyTest, RemovalsRacingADetachNeverCutItsWaitShort) {
    auto looper = Looper::create("detachrace", 0);
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        auto component = std::make_unique<DetachedComponent>(looper);
        DetachedComponent* raw = component.get();
        ASSERT_TRUE(raw->queue.start());
        Gate inside;
        std::atomic<bool> detaching{false}, stop{false}, taskEnded{false}, finalized{false}, finalizerAfterTask{false};
        ASSERT_TRUE(raw->queue.post(TURBO_HERE, [&, raw] {
            inside.open();
            while (!detaching.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                raw->queue.removeAllPendingTasks(i % 2 == 0);
                raw->queue.removePendingTasks(0);
            }
            for (int& value : raw->state) ++value;
            taskEnded = true;
        }));
        std::vector<std::thread> removers;
        for (int r = 0; r < 2; ++r) {
            removers.emplace_back([&, raw, r] {
                inside.wait();
                while (!stop.load()) {
                    if (r == 0) {
                        raw->queue.removeAllPendingTasks(true);
                    } else {
                        raw->queue.removePendingTasks(0);
                    }
                }
            });
        }
        inside.wait();
        detaching = true;
        raw->queue.detachFromLooperWithFinalizer(TURBO_HERE, [&] {
            finalizerAfterTask = taskEnded.load();
            finalized = true;
        });
        const bool endedAtReturn = taskEnded.load();
        stop = true;
        for (auto& t : removers) t.join();
        EXPECT_TRUE(endedAtReturn) << "round " << round << ": detach returned while the task ran";
        EXPECT_TRUE(finalized.load()) << "round " << round << ": the finalizer was lost";
        EXPECT_TRUE(finalizerAfterTask.load()) << "round " << round;
        // A task still running would touch the freed component: let it end
        // first, so a failure shows above rather than as a crash.
        if (!endedAtReturn) {
            ASSERT_TRUE(waitUntil([&] { return taskEnded.load(); }));
        }
        component.reset();
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace turbo
