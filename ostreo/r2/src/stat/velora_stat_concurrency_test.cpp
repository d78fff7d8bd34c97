/*
 * Runs several threads against one VeloraStat and checks that no write is lost, doubled or torn.
 * runConcurrently releases the threads together and joins them, so the checks after it read a
 * settled object; splitAtBar then cuts the '|' lists back into items for counting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

constexpr int kThreads = 4;

template <typename Fn>
void runConcurrently(Fn fn) {
    // Held false until the threads exist; otherwise the first could finish before the last starts
    // and the calls would hardly overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            fn(t);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
}

std::vector<std::string> splitAtBar(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t bar = text.find('|', start);
        // For the last item bar is npos, and substr clamps the oversized count to the end of the
        // text. Empty text gives one empty item.
        out.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

TEST(VeloraStatConcurrencyTest, ConcurrentAppendsLoseNothing) {
    constexpr int kPerThread = 200;
    VeloraStat stat(7);
    runConcurrently([&](int t) {
        // Thread t writes t * 1000 to t * 1000 + 199, so no two values are equal and a repeated
        // item would shrink the set below.
        for (int i = 0; i < kPerThread; ++i) stat.addSeekingDurationMs(t * 1000 + i);
    });
    auto items = splitAtBar(stat.get("an_seek_dur"));
    EXPECT_EQ(items.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()).size(), items.size());
}

TEST(VeloraStatConcurrencyTest, CodecIdIsAddedOnce) {
    VeloraStat stat(7);
    runConcurrently([&](int t) {
        for (int i = 0; i < 50; ++i) stat.addUnsupportCodecID(i % 2 ? "vp9" : "codec" + std::to_string(t));
    });
    auto items = splitAtBar(stat.get("a_ns_id"));
    // "codec0" to "codec3" plus one shared "vp9" make 5.
    EXPECT_EQ(items.size(), static_cast<size_t>(kThreads + 1));
    EXPECT_EQ(std::count(items.begin(), items.end(), "vp9"), 1);
}

TEST(VeloraStatConcurrencyTest, OnceOnlyEventHasOneWinner) {
    for (int round = 0; round < 20; ++round) {
        VeloraStat stat(7);
        std::atomic<int> winners{0};
        runConcurrently([&](int t) {
            if (stat.statPlayErrorEventIfNotExist("an_fe_vd", 1000 * (t + 1))) ++winners;
            if (stat.statPlayUserEventStatIfNotExist("an_t1", 1000 * (t + 1))) ++winners;
        });
        // One win for each of the two keys, whichever thread comes first.
        EXPECT_EQ(winners.load(), 2);
    }
}

struct ZeroGetter : CommonParamGetter {
    int64_t getPlayerBornTimeUs() override { return 0; }
    int64_t getMediaPlayerPositionUs() override { return 0; }
};

TEST(VeloraStatConcurrencyTest, EventTrackLengthStaysConsistent) {
    ZeroGetter getter;
    VeloraStat stat(7);
    stat.setClock(std::make_shared<turbo::testkit::FakeClock>(0));
    stat.setCommonParamGetter(&getter);
    stat.setEventTrackEnabled(true);
    runConcurrently([&](int) {
        // 1200 calls of at least 18 characters far exceed the limit, so the track is certain to
        // fill.
        for (int i = 0; i < 300; ++i) stat.setEventTrackStat("df", {{"dfc", std::to_string(i)}});
    });
    auto records = splitAtBar(stat.get("an_event_track"));
    int64_t counted = 0;
    for (const auto& record : records) counted += static_cast<int64_t>(record.size());
    // Every record was tested against the limit with all earlier ones counted.
    EXPECT_GE(counted, 4096);
    EXPECT_LT(counted - static_cast<int64_t>(records.back().size()), 4096);
}

}  // namespace
}  // namespace velora
