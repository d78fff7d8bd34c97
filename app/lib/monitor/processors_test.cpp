// The processors on the fake clock: frame rates, jank episodes, scroll
// frames and the background report.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/processors.h"

namespace monitortest {
namespace {

using namespace app::high_available;

// A frame drops one more for each further budget it runs into: at 16666 the durations 10000, 40000
// and 20000 drop 0, 2 and 1, so the rate is 60 * 3 / (3 + 3) = 30. 33333 is one past two whole
// budgets, drops two and gives 60 * 1 / (1 + 2) = 20.
TEST(CalFps, Table) {
    struct Case {
        std::vector<int64_t> durations;
        std::optional<double> fps;
    };
    const Case cases[] = {
        {{10000, 40000, 20000}, 30.0},
        {{1000, 16666, 16000}, 60.0},
        {{}, std::nullopt},
        {{16667}, 30.0},  // just over the budget drops one
        {{33333}, 20.0},
    };
    for (const Case& c : cases) EXPECT_EQ(calFps(c.durations, 16666), c.fps) << c.durations.size();
}

TEST(IsScrollByOffset, Table) {
    // A change in the set of ids counts as no scroll. From two to twoMoved id 1 goes from 0 to 9,
    // but id 2 is gone, so the answer is still false.
    const ScrollOffsets one{{"1", 0.0}}, moved{{"1", 0.5}}, two{{"1", 0.0}, {"2", 3.0}}, twoMoved{{"1", 9.0}};
    EXPECT_FALSE(isScrollByOffset(std::nullopt, one));
    EXPECT_FALSE(isScrollByOffset(one, one));
    EXPECT_TRUE(isScrollByOffset(one, moved));
    EXPECT_FALSE(isScrollByOffset(two, twoMoved));
}

struct Processors : ::testing::Test {
    std::shared_ptr<FakeMonitorClock> clock = std::make_shared<FakeMonitorClock>();
    Performance monitor{clock};
    void frame(int64_t durationUs, MaybeOffsets offsets = std::nullopt) {
        monitor.dataCenter().push(std::make_shared<FrameData>(monitor.nowMs(), durationUs, std::move(offsets)));
    }
};

TEST_F(Processors, JankEpisodes) {
    struct Case {
        const char* name;
        std::vector<int64_t> frames;
        size_t janks;                   // JankData records
        std::vector<double> reportFps;  // one per ended episode
    };
    const Case cases[] = {
        {"33333 is not janky", {33333, 1000, 1000}, 0, {}},
        {"33334 is", {33334}, 1, {}},
        {"the 22.5 episode", {40000, 40000, 30000, 10000}, 2, {22.5}},
        {"100000 does not end one", {50000, 50000, 10000}, 2, {}},
        {"a frame at the budget does not end one", {60000, 60000, 16666}, 2, {}},
        {"one long frame takes the next fast one in", {150000, 1000, 1000}, 1, {60.0 * 2 / (2 + 9)}},
    };
    for (const Case& c : cases) {
        // A fresh monitor for each case, so an episode left open by one, such as the single 33334
        // frame, cannot run on into the next.
        Performance m(clock);
        JankProcessor jank(m);
        Collector out(m, typesOf<JankUploadData>(), typesOf<JankData>());
        // The clock stands still here, so an episode starts, grows and ends by frame durations
        // alone. In the 22.5 case the three slow frames add up to 110000 and drop 2 + 2 + 1; the
        // 10000 frame ends the episode without being counted, which gives 60 * 3 / (3 + 5).
        for (int64_t d : c.frames) m.dataCenter().push(std::make_shared<FrameData>(m.nowMs(), d, std::nullopt));
        EXPECT_EQ(out.of<JankData>().size(), c.janks) << c.name;
        const auto reports = out.of<JankUploadData>();
        ASSERT_EQ(reports.size(), c.reportFps.size()) << c.name;
        for (size_t i = 0; i < reports.size(); ++i) EXPECT_DOUBLE_EQ(*reports[i]->fps, c.reportFps[i]) << c.name;
    }
}

TEST_F(Processors, AnEpisodeKeepsItsFirstAndLastOffsets) {
    JankProcessor jank(monitor);
    Collector out(monitor, typesOf<JankUploadData>());
    frame(40000, ScrollOffsets{{"7", 1.0}});
    frame(40000, ScrollOffsets{{"7", 2.0}});
    frame(40000, ScrollOffsets{{"7", 3.0}});
    // The three slow frames make 120000, so this fast one ends the episode; its own offset 4.0
    // stays out of the report.
    frame(1000, ScrollOffsets{{"7", 4.0}});
    const auto reports = out.of<JankUploadData>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->startOffsets, (ScrollOffsets{{"7", 1.0}}));
    EXPECT_EQ(reports[0]->endOffsets, (ScrollOffsets{{"7", 3.0}}));
}

TEST_F(Processors, AnEpisodeThatNeverEndsHoldsNoFrames) {
    JankProcessor jank(monitor);
    std::weak_ptr<FrameData> first;
    for (int i = 0; i < 3000; ++i) {
        auto f = std::make_shared<FrameData>(monitor.nowMs(), 35000, ScrollOffsets{{"1", double(i)}});
        if (i == 0) first = f;
        // Moved in, so that the test keeps only the weak pointer and does not hold the frame
        // itself.
        monitor.dataCenter().push(std::move(f));
    }
    // The cache has let the first frame go; the episode must not hold it.
    EXPECT_TRUE(first.expired());
}

TEST_F(Processors, FpsSamplesOncePerSecond) {
    FpsProcessor fps(monitor);
    Collector out(monitor, typesOf<FpsUploadData>());
    frame(1000);  // starts the clock
    for (int i = 0; i < 63; ++i) {
        clock->advanceMs(16);
        frame(1000);
    }
    // 63rd frame at 1008 ms is the first over 1000.
    EXPECT_EQ(out.of<FpsUploadData>().size(), 1u);
}

TEST_F(Processors, FrameFpsSamples) {
    FrameFpsProcessor fps(monitor);
    Collector out(monitor, typesOf<FrameFpsUploadData>());
    auto batch = [&](std::vector<FrameTiming> timings, MaybeOffsets a, MaybeOffsets b) {
        monitor.dataCenter().push(std::make_shared<FrameTimingData>(monitor.nowMs(), std::move(timings), a, b));
    };
    // The first batch is sampled at once, with no second to wait for. Its rate comes from 25000:
    // 10000 would give 60, and the two added up would drop two frames and give 20.
    batch({{0, 10000, 0, 25000}}, ScrollOffsets{{"1", 0.0}}, ScrollOffsets{{"1", 5.0}});
    clock->advanceMs(500);
    batch({}, std::nullopt, std::nullopt);
    clock->advanceMs(501);
    batch({}, std::nullopt, std::nullopt);
    const auto samples = out.of<FrameFpsUploadData>();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0]->fps, 30.0);  // 25000 us drops one frame
    EXPECT_TRUE(samples[0]->isScroll);
    EXPECT_FALSE(samples[1]->fps);
    EXPECT_FALSE(samples[1]->isScroll);
}

TEST_F(Processors, ScrollFrames) {
    ScrollProcessor scroll(monitor);
    Collector out(monitor, {}, typesOf<ScrollData>());
    // The durations 1 to 6 serve as labels, so the check at the end can tell which frame came
    // through.
    frame(1, ScrollOffsets{{"1", 0.0}});              // first: never
    frame(2, ScrollOffsets{{"1", 0.5}});              // moved half a pixel
    frame(3, ScrollOffsets{{"1", 0.5}});              // still
    frame(4, ScrollOffsets{{"1", 1.0}, {"2", 0.0}});  // the set grew
    frame(5, std::nullopt);
    // Follows a frame without offsets, and its set differs from the one before that, so it is no
    // scroll either.
    frame(6, ScrollOffsets{{"1", 2.0}});
    const auto scrolls = out.of<ScrollData>();
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0]->duration, 2);
}

TEST_F(Processors, TheBackgroundReportsScrollAndJankTotals) {
    PageScrollDataProcessor totals(monitor);
    Collector out(monitor, typesOf<ScrollUploadData>());
    const AppStatusEvent away(AppStatusEventType::disappear);
    monitor.pushEvent(away);
    // With both totals at zero a disappear reports nothing.
    EXPECT_TRUE(out.records.empty());
    monitor.dataCenter().push(std::make_shared<ScrollData>(0, 1999));
    totals.onReceivedEvent(away);  // the event itself does nothing
    monitor.pushEvent(AppStatusEvent(AppStatusEventType::appear));
    EXPECT_TRUE(out.records.empty());
    // 1999 is reported as 1, cut down to whole thousands. The report clears the totals, so the
    // second disappear adds no other.
    monitor.pushEvent(away);
    monitor.pushEvent(away);
    const auto reports = out.of<ScrollUploadData>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->scrollTime, 1);
    EXPECT_EQ(reports[0]->jankTime, 0);
}

}  // namespace
}  // namespace monitortest
