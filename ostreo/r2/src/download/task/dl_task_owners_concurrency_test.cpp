// Races between the owners' control calls and the steps on their own queues:
// stop against a retry of the one-shot task, and stop against a running step
// of the live playlist updater.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/task/dl_simple_task.h"
#include "ostreo/r2/src/download/task/testing/dl_task_owner_test_support.h"
#include "ostreo/turbo/test_support.h"

namespace dl_task_owners_concurrency_test {

using dl_owner_test::playAnswer;
using dl_owner_test::RequestLog;
using dl_owner_test::stateMessage;
using turbo::testkit::waitUntil;

constexpr std::chrono::seconds kGuard{30};

// Runs everything the looper has due now, including a task that is running.
void flush(const std::shared_ptr<turbo::Looper>& looper) {
    turbo::TaskQueue queue(looper);
    ASSERT_TRUE(queue.start());
    ASSERT_EQ(queue.postAndWait(TURBO_HERE, 30000000, [] {}), turbo::TaskStatus::Finished);
}

// Spins a little, a different amount each round, so stop lands at many points.
void spin(std::mt19937& random) {
    const int rounds = static_cast<int>(random() % 2000);
    for (int i = 0; i < rounds; ++i) std::this_thread::yield();
}

class NullSimpleTaskListener : public dl::DLSimpleTaskListener {
public:
    void onSuccess(const std::shared_ptr<dl::DLSimpleTask>&, const std::string&) override { calls.fetch_add(1); }
    void onFail(const std::shared_ptr<dl::DLSimpleTask>&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

TEST(DLTaskOwnersConcurrencyTest, StopAgainstRetryLeavesNoRangeTaskRunning) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto looper = turbo::Looper::create("simple_task_race", 0);
    auto listener = std::make_shared<NullSimpleTaskListener>();
    for (int round = 0; round < 25; ++round) {
        RequestLog requests;
        // Retries never run out here: the fetch is still retrying when stopped.
        auto task = std::make_shared<dl::DLSimpleTask>("k_contents/1.key", "http://origin/key", "", 1000000, -1, -1,
                                                       requests.env(looper));
        task->setListener(listener);
        ASSERT_EQ(task->start(), 0);
        // A fetch that keeps failing retries every millisecond on its queue.
        std::atomic<bool> failing{true};
        std::thread network([&] {
            size_t failed = 0;
            while (failing.load()) {
                if (requests.count() > failed) {
                    if (auto t = requests.at(failed)->task())
                        t->dispatchDLTaskMessage(stateMessage(kDLTaskStateError, 500));
                    failed += 1;
                } else {
                    // Paced, not spinning: the loop under test needs the cores.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        });
        ASSERT_TRUE(waitUntil([&] { return requests.count() >= 2; }, kGuard));
        spin(random);
        task->stop();
        const size_t atStop = requests.count();
        failing.store(false);
        network.join();
        flush(looper);
        EXPECT_EQ(requests.count(), atStop) << "a retry started a range task after stop";
        for (size_t i = 0; i < requests.count(); ++i) {
            EXPECT_TRUE(requests.at(i)->isDestroyed()) << "range task " << i << " still running";
        }
    }
    EXPECT_EQ(listener->calls.load(), 0);
}

// Answers every proxy question with an HTTP proxy, so data counts as proxy
// traffic and reaches the updater's data callback.
class ProxyPlaylistProvider : public velora::DLParamProvider {
public:
    ProxyPlaylistProvider(RequestLog& requests, std::shared_ptr<turbo::Looper> looper,
                          std::shared_ptr<const turbo::Clock> clock)
        : _requests(requests), _looper(std::move(looper)), _clock(std::move(clock)) {}
    void requestProxyInfo(net::qo::ns_proxy_info* info) override {
        info->type = net::qo::kProxyTypeHttp;
        info->host = "127.0.0.1";
        info->port = 3128;
    }
    std::shared_ptr<dl::DLTask> createHlsPlaylistDLTask(const std::string& url) override {
        return std::make_shared<dl::DLTask>(dl::DLTaskOptions{.index = "playlist", .url = url, .useProxy = "1"},
                                            _requests.env(_looper, _clock));
    }

private:
    RequestLog& _requests;
    std::shared_ptr<turbo::Looper> _looper;
    std::shared_ptr<const turbo::Clock> _clock;
};

TEST(DLTaskOwnersConcurrencyTest, UpdaterStopWaitsForARunningStepAndReleasesEverything) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 15; ++round) {
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        auto looper = turbo::Looper::create("live_updater_race", 0, clock);
        RequestLog requests;
        auto provider = std::make_shared<ProxyPlaylistProvider>(requests, looper, clock);
        std::weak_ptr<ProxyPlaylistProvider> weakProvider = provider;
        auto updater = std::make_shared<dl::DLM3u8LivePlaylistUpdater>("http://origin/live.m3u8", provider, looper);
        provider.reset();
        std::atomic<int64_t> proxyBytes{0};
        updater->setDataCallback([&](uint64_t bytes) { proxyBytes.fetch_add(static_cast<int64_t>(bytes)); });
        updater->start();

        // The network answers each reload at once and time runs fast, so
        // steps keep running on the updater's queue; the owner reads along.
        std::atomic<bool> playing{true};
        std::thread network([&] {
            size_t answered = 0;
            while (playing.load()) {
                if (requests.count() > answered) {
                    if (auto t = requests.at(answered)->task()) {
                        playAnswer(*t, 200, "#EXTM3U\n#" + std::to_string(answered) + "\n");
                    }
                    answered += 1;
                }
                clock->advanceUs(500000);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        std::thread reader([&] {
            while (playing.load()) {
                (void)updater->getLatestPlaylistData();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        // Some reload has gone through the proxy before the stop races on.
        ASSERT_TRUE(waitUntil([&] { return requests.count() >= 3 && proxyBytes.load() > 0; }, kGuard));
        spin(random);
        updater->stop();
        const int64_t bytesAtStop = proxyBytes.load();
        const size_t reloadsAtStop = requests.count();
        playing.store(false);
        network.join();
        reader.join();
        flush(looper);

        EXPECT_FALSE(updater->isRunning());
        EXPECT_EQ(proxyBytes.load(), bytesAtStop) << "data callback called after stop";
        EXPECT_EQ(requests.count(), reloadsAtStop) << "a reload started after stop";
        for (size_t i = 0; i < requests.count(); ++i) {
            EXPECT_TRUE(requests.at(i)->isDestroyed()) << "reload " << i << " still running";
        }
        EXPECT_TRUE(weakProvider.expired()) << "stop releases the provider";
    }
}

}  // namespace dl_task_owners_concurrency_test
