// The switch-suggestion manager is fed from the download manager's queue and
// request threads while its time-out runs on its own queue and the data
// source collects its figures: the counts stay consistent with what the
// handler heard.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

// The count is atomic because the feeder threads call the handler directly from their own
// suggestion calls.
class CountingSuggestHandler final : public SuggestSwitchSameSourceHandler {
public:
    void onSuggestSwitchSameSource(int, int, const std::string&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

TEST(SuggestSwitchConcurrency, FeedersTimeOutsAndStatisticsAgree) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto looper = turbo::Looper::create("velora_Main", 0, clock);
    ASSERT_TRUE(looper->start());
    auto handler = std::make_shared<CountingSuggestHandler>();
    auto manager = std::make_shared<SuggestSwitchSameSourceManager>(handler, clock, looper);
    // No interval is set, so only the pending mark and the limit of 200 hold back a valid report.
    manager->updateConfig("errorCode=404,503&maxConnectTime=100&max_count=200");

    std::atomic<int> made{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
        feeders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                switch ((i + t) % 4) {
                    case 0:
                        // In this branch i is odd only for t = 1. That thread sends the listed
                        // 404; the other two send 500, which is refused.
                        made.fetch_add(manager->suggestSwitchSourceIfNeeded(1, i % 2 ? 404 : 500) ? 1 : 0);
                        break;
                    case 1:
                        // The threshold of 100 ms is 100000 us, so each of these details reaches
                        // it.
                        made.fetch_add(manager->suggestSwitchSourceIfNeeded(2, 100000 + i) ? 1 : 0);
                        break;
                    case 2:
                        manager->notifyStartSwitchSameSource();
                        break;
                    default:
                        // Passes states 0 to 6; only 5 and 6 clear the pending mark.
                        manager->notifySwitchSameSourceState(i % 7);
                        break;
                }
            }
        });
    }
    std::thread collector([&] {
        while (!done.load()) {
            auto stat = std::make_shared<velora::VeloraStat>(7);
            manager->collectStat(stat);
            (void)manager->getSuggestSwitchSourceConnectTimeUs();
            std::this_thread::yield();
        }
    });
    // The time-outs run on the looper meanwhile.
    for (int i = 0; i < 50; ++i) {
        // Each step is 1.2 s, so five steps cover one time-out and the loop covers 60 s of fake
        // time.
        clock->advanceUs(SuggestSwitchSameSourceManager::kSuggestionTimeoutUs / 5);
        ASSERT_TRUE(clock->waitForPending(1));
    }
    for (auto& feeder : feeders) feeder.join();
    // Set after the feeders are joined, so the collector keeps reading during the whole feeding.
    done = true;
    collector.join();

    // The handler runs before the suggestion call returns true, so after the joins both counts are
    // final.
    EXPECT_EQ(handler->calls.load(), made.load());
    EXPECT_GE(made.load(), 1);
    EXPECT_LE(made.load(), 200);
    auto stat = std::make_shared<velora::VeloraStat>(7);
    manager->collectStat(stat);
    EXPECT_EQ(stat->get("an_sug_sss_c"), std::to_string(made.load()));
    // collectStat leaves this key out when no start was counted, and atoi reads an empty text as
    // 0.
    const int starts = std::atoi(stat->get("an_sug_sss_sc").c_str());
    const int timeouts = std::atoi(stat->get("an_sug_sss_tc").c_str());
    // A start uses up the last suggestion time, so no suggestion can be counted as started twice.
    EXPECT_LE(starts, made.load());
    EXPECT_LE(timeouts, made.load());
    manager->stop();
}

}  // namespace
}  // namespace r2
