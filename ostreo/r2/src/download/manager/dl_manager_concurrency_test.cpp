// Download manager: statistics and header readers on other threads while the
// manager replaces its options, files tasks and stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace mgr_concurrency_test {

using dl::DLManager;

const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kUrl = "http://media.example.test/c/movie.mp4";

std::shared_ptr<DLManager> makeManager(const std::shared_ptr<turbo::Looper>& looper) {
    dl::DLManagerEnv env;
    env.looper = looper;
    return std::make_shared<DLManager>(kKey, nullptr, nullptr, env);
}

TEST(DLManagerConcurrencyTest, ReadersSeeWholeOptionMapsWhileCookiesReplaceThem) {
    auto looper = turbo::Looper::create("mgr_conc", 0);
    auto manager = makeManager(looper);
    manager->updateCookie("other", "c=0");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string headers = manager->findOption("headers");
            // Every published text is one whole cookie line.
            if (headers.rfind("Cookie:c=", 0) != 0 || !headers.ends_with("\r\n")) ++torn;
            const std::string sent = manager->composeRequestHeader(kUrl, -1, nullptr);
            if (sent.rfind("Cookie:c=", 0) != 0) ++torn;
            velora::VeloraStat stat(7);
            manager->onCollectStat(&stat);
        }
    });
    for (int i = 1; i <= 2000; ++i) manager->updateCookie("other", "c=" + std::to_string(i));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(manager->findOption("headers"), "Cookie:c=2000\r\n");
    manager->stop();
}

TEST(DLManagerConcurrencyTest, CollectorsComeAndGoWhileTasksAreFiledAndTheManagerStops) {
    auto looper = turbo::Looper::create("mgr_conc", 0);
    auto manager = makeManager(looper);
    constexpr int kRounds = 100;
    std::vector<std::unique_ptr<velora::StatisticsCollector>> collectors;
    for (int i = 0; i < kRounds; ++i) collectors.push_back(std::make_unique<velora::StatisticsCollector>());
    std::thread statistics([&] {
        for (auto& collector : collectors) {
            manager->addStatisticsCollector(collector.get());
            velora::VeloraStat stat(7);
            collector->collectStatisticsData(&stat);
            manager->onStatEnd(collector.get());
        }
    });
    std::thread timers([&] {
        for (int i = 0; i < 1000; ++i) manager->startDLSchedulerTimer();
    });
    constexpr int kTasks = 50;
    for (int64_t i = 0; i < kTasks; ++i) {
        manager->addToDLTaskVector(manager->doCreateDLTask(kKey, kUrl, i * 100, i * 100 + 99, -1, false, nullptr));
    }
    velora::VeloraStat before(7);
    manager->onCollectStat(&before);
    const std::string dump = before.get(velora::VeloraStat::STAT_KEY_DL_TASK_STATE);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '|'), kTasks - 1);
    manager->stop();
    statistics.join();
    timers.join();
    EXPECT_EQ(manager->state(), 3);
    velora::VeloraStat after(7);
    manager->onCollectStat(&after);
    EXPECT_EQ(after.get(velora::VeloraStat::STAT_KEY_DL_TASK_STATE), "");
}

}  // namespace mgr_concurrency_test
