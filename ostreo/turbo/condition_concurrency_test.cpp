#include "ostreo/turbo/condition.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace turbo {
namespace {

// One broadcast wakes every waiter, where one signal wakes at least one; a
// waiter that finds its predicate false waits again, so none leaves early.
TEST(ConditionConcurrencyTest, BroadcastWakesEveryWaiter) {
    constexpr int kWaiters = 4;
    Mutex mutex;
    Condition changed;
    int waiting = 0;  // guarded by mutex
    int woken = 0;    // guarded by mutex
    bool go = false;  // guarded by mutex
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            Mutex::Autolock lock(mutex);
            ++waiting;
            changed.broadcast();  // tells the test one more waits
            while (!go) changed.wait(mutex);
            ++woken;
        });
    }
    {
        Mutex::Autolock lock(mutex);
        while (waiting < kWaiters) changed.wait(mutex);
        go = true;
        changed.broadcast();
    }
    for (auto& t : waiters) t.join();
    Mutex::Autolock lock(mutex);
    EXPECT_EQ(woken, kWaiters);
}

}  // namespace
}  // namespace turbo
