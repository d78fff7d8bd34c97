/*
 * Sets the network type on the main thread while three threads register and drop listeners and a
 * fourth reads the state and writes the subtype. A listener registered throughout checks that the
 * old type of each call equals the new type of the call before, which exposes lost and reordered
 * sets. The counts are compared after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostreo/r2/src/utils/network_util.h"

namespace velora {
namespace {

class ChainListener : public OnNetworkChangeListener {
public:
    void onNetworkChanged(int32_t oldType, int32_t newType) override {
        std::lock_guard lock(mutex_);
        // The first call has no predecessor: its old type is whatever the process held before.
        if (count_ > 0 && oldType != last_) broken_ = true;
        last_ = newType;
        ++count_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    int32_t last_ = 0;
    bool broken_ = false;
};

// One setter, readers of the numbers, and threads that register, remove and
// destroy listeners at the same time: the steady listener hears every set in
// order, and nobody touches a destroyed listener.
TEST(NetworkUtilConcurrencyTest, SettingWhileListenersComeAndGo) {
    constexpr int kSets = 2000;
    auto steady = std::make_shared<ChainListener>();
    NetworkUtil::registerNetworkChangeListener(steady);
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load()) {
                auto churn = std::make_shared<ChainListener>();
                NetworkUtil::registerNetworkChangeListener(churn);
                // Thread 0 then has two entries and removes one, so the other expires along with
                // churn.
                if (t == 0) NetworkUtil::registerNetworkChangeListener(churn);
                std::this_thread::yield();
                if (t != 1) NetworkUtil::unregisterNetworkChangeListener(churn);
                churn.reset();  // thread 1 leaves its entries to the notifier
                // An empty reference counts as expired, so this removes one expired entry if there
                // is one, possibly another thread's.
                NetworkUtil::unregisterNetworkChangeListener(std::weak_ptr<OnNetworkChangeListener>());
            }
        });
    }
    threads.emplace_back([&] {
        int64_t sum = 0;
        while (!done.load()) {
            sum += NetworkUtil::getNetworkType() + NetworkUtil::isNoNetworkError(0);
            NetworkUtil::setNetworkSubType(static_cast<int32_t>(sum & 7));
        }
    });

    // Cycles through -1, 0, 1: i = 0 gives -1 and i = 2 gives 1.
    for (int i = 0; i < kSets; ++i) NetworkUtil::setNetworkType(i % 3 - 1);
    done.store(true);
    for (auto& th : threads) th.join();

    EXPECT_EQ(steady->count(), kSets);
    EXPECT_FALSE(steady->broken());
    NetworkUtil::unregisterNetworkChangeListener(steady);
    NetworkUtil::setNetworkType(1);
    EXPECT_EQ(steady->count(), kSets);
}

}  // namespace
}  // namespace velora
