/*
 * Checks the range planning for widely interleaved files against one fake that serves as both
 * provider and handler. Streams are lists of evenly spaced samples, so the expected byte ranges
 * can be worked out by hand. The strategy tests set fields of the fake, call setStreams() and then
 * make(), and compare the holes, segments or recorded task stops. The last two tests drive the
 * progressive scheduler through onDLEvent() instead and watch the mode being turned on, turned off
 * or refused. Hole ends include the 65535 bytes of kReadWindow after the last sample.
 */
#include "ostreo/r2/src/download/scheduler/large_interleaved_av_dl_strategy.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"

namespace velora {
namespace {

using schedtest::FakeManager;
using Range = std::pair<int64_t, int64_t>;

// Sample i starts at base + step * i and plays at timeStepUs * i. A step above size leaves a gap
// between samples: (0, 1000000, 1000, 1000000, 20) gives twenty 1000-byte samples, one per second
// and a million bytes apart.
std::shared_ptr<DLMediaDataEntryList> interleavedStream(int64_t base, int64_t step, int32_t size, int64_t timeStepUs,
                                                        int32_t count) {
    auto list = std::make_shared<DLMediaDataEntryList>();
    for (int32_t i = 0; i < count; ++i) {
        auto e = std::make_shared<DLMediaDataEntry>();
        e->pos = base + step * i;
        e->size = size;
        e->timeUs = timeStepUs * i;
        e->index = i;
        list->push_back(e);
    }
    return list;
}

std::vector<Range> interleavedRanges(const DLHoleList& holes) {
    std::vector<Range> out;
    for (const auto& h : holes) out.emplace_back(h->first(), h->last());
    return out;
}

struct InterleavedFixture : ::testing::Test {
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    // Declared before the strategy, which keeps a reference to it; members are destroyed in
    // reverse order, so the strategy goes first.
    std::shared_ptr<NormalDLScheduler> scheduler;
    std::unique_ptr<LargeInterleavedAVDLStrategy> strategy;

    // The position in the vector becomes the stream index, and each reader stands at its stream's
    // first sample. Both maps are replaced, so nothing of an earlier call remains.
    void setStreams(std::vector<std::shared_ptr<DLMediaDataEntryList>> streams) {
        manager->streamEntries = std::make_shared<DLStreamEntryMap>();
        manager->readingEntries = std::make_shared<std::map<int32_t, DLMediaDataEntryPtr>>();
        for (size_t i = 0; i < streams.size(); ++i) {
            (*manager->streamEntries)[static_cast<int32_t>(i)] = streams[i];
            (*manager->readingEntries)[static_cast<int32_t>(i)] = streams[i]->front();
        }
    }
    void make() {
        scheduler = std::make_shared<NormalDLScheduler>(manager, manager);
        strategy = std::make_unique<LargeInterleavedAVDLStrategy>(*scheduler, manager, manager);
        // A failed assertion leaves make() only; the test that called it goes on.
        ASSERT_TRUE(strategy->init());
    }
    // Runs the two planning steps in their required order: the range start found first is the
    // input of the region search.
    DLHoleList region(DLEventType event = DLEventTriggerSchedule) {
        DLHoleList out;
        strategy->findRangeRegion(event, strategy->findRangeStart(event), out);
        return out;
    }
};

TEST_F(InterleavedFixture, DistantStreamsGiveSeparateHolesCloseOnesMerge) {
    manager->needBufferMs = 2000;
    // Stream 0 ends at 49 * 10000 + 10000 + 65535 = 565535, stream 1 at 10000000 + 49000 + 1000 +
    // 65535 = 10115535.
    setStreams({interleavedStream(0, 10000, 10000, 40000, 100), interleavedStream(10000000, 1000, 1000, 40000, 100)});
    make();
    // Samples 0..49 of each stream reach the 2 s target.
    EXPECT_EQ(interleavedRanges(region()), (std::vector<Range>{{0, 565535}, {10000000, 10115535}}));

    // Only 200000 bytes now part the two regions, less than kGapLimit (262144), so they become one
    // hole.
    setStreams(
        {interleavedStream(0, 10000, 10000, 40000, 100), interleavedStream(565535 + 200000, 1000, 1000, 40000, 100)});
    make();
    EXPECT_EQ(interleavedRanges(region()), (std::vector<Range>{{0, 565535 + 200000 + 49000 + 1000 + 65535}}));
}

TEST_F(InterleavedFixture, ScatteredStreamGivesAtMostFourHoles) {
    manager->needBufferMs = 100000;
    setStreams({interleavedStream(0, 1000000, 1000, 1000000, 20)});
    make();
    DLMediaDataEntry start = *(*manager->streamEntries)[0]->front();
    DLHoleList holes;
    // The 100 s target lies past the last sample at 19 s, so kMaxHolesPerStream ends the walk.
    // Each hole covers 1000 + 65535 bytes and the next sample follows 933465 bytes later, too far
    // to be joined.
    strategy->findStreamRangeHoles(0, 100000000, manager->contentLength, start, holes);
    EXPECT_EQ(interleavedRanges(holes),
              (std::vector<Range>{{0, 66535}, {1000000, 1066535}, {2000000, 2066535}, {3000000, 3066535}}));
}

TEST_F(InterleavedFixture, StreamAlreadyFilledToTheTargetAddsNothing) {
    setStreams({interleavedStream(0, 1000, 1000, 1000000, 20)});
    make();
    DLMediaDataEntry late = *(*manager->streamEntries)[0]->back();
    DLHoleList holes;
    // The start sample plays at 19 s, well past the target of 1000 microseconds.
    strategy->findStreamRangeHoles(0, 1000, manager->contentLength, late, holes);
    EXPECT_TRUE(holes.empty());
}

TEST_F(InterleavedFixture, FlowControlCapsTheTargetTime) {
    manager->needBufferMs = 60000;
    manager->playMs = 5000;
    setStreams({interleavedStream(0, 10000, 10000, 1000000, 100)});
    make();
    // Sample 15 is the first at 15 s: the walk ends at sample 14.
    manager->flowMaxMs = 10000;
    // Play position 5 s plus the 10 s limit gives 15 s, and 14 * 10000 + 10000 + 65535 = 215535.
    EXPECT_EQ(interleavedRanges(region()), (std::vector<Range>{{0, 215535}}));
    // With no limit the buffer need counts in full: 5 s + 60 s = 65 s, so sample 64 is the last
    // and the hole ends at 650000 + 65535 = 715535.
    manager->flowMaxMs = -1;
    EXPECT_EQ(interleavedRanges(region()), (std::vector<Range>{{0, 715535}}));
}

TEST_F(InterleavedFixture, MergeKeepsTheLongerEnd) {
    // The input is unsorted and two holes lie inside the one from 0 to 1000000, whose end must
    // survive them. The gap up to 1262145 is 262145 bytes, one more than kGapLimit, so that hole
    // stays apart.
    DLHoleList in{makeDLHole(500000, 600000), makeDLHole(0, 1000000), makeDLHole(100, 200),
                  makeDLHole(1262145, 1300000), makeDLHole(1262144 + 262145 + 56000, 1600000)};
    DLHoleList out;
    LargeInterleavedAVDLStrategy::mergeStreamRangeHoles(in, out);
    EXPECT_EQ(interleavedRanges(out), (std::vector<Range>{{0, 1000000}, {1262145, 1300000}, {1580289, 1600000}}));
}

TEST_F(InterleavedFixture, SegmentsStartAtTheReadPosition) {
    struct Case {
        int64_t read;
        int32_t count;
        std::vector<Range> expected;
    };
    // A reader more than kWholeHoleLimit into its hole splits it: the part from the reader on
    // comes first, the part before it second, or not at all when the count is used up. 65536 still
    // takes the hole whole, 65537 cuts it. 9000000 lies in no hole, so the start sample at 2050000
    // decides which one leads.
    const std::vector<Case> cases = {
        {70000, 3, {{70000, 500000}, {0, 69999}, {2000000, 2100000}}},
        {70000, 1, {{70000, 500000}}},
        {60000, 2, {{0, 500000}, {2000000, 2100000}}},
        {65536, 1, {{0, 500000}}},
        {65537, 2, {{65537, 500000}, {0, 65536}}},
        {9000000, 2, {{2000000, 2100000}, {0, 500000}}},
    };
    setStreams({interleavedStream(2050000, 10, 10, 1000, 10)});
    make();
    for (const auto& c : cases) {
        manager->readPosition = c.read;
        DLHoleList holes{makeDLHole(0, 500000), makeDLHole(2000000, 2100000), makeDLHole(5000000, 5100000)};
        auto start = std::make_shared<DLRangeStart>();
        (*start)[0] = (*manager->streamEntries)[0]->front();
        DLSegmentList out;
        strategy->createSegmentsByTaskHoles(c.count, start, holes, out);
        std::vector<Range> got;
        for (const auto& s : out) got.emplace_back(s->start, s->end);
        EXPECT_EQ(got, c.expected) << c.read << " " << c.count;
    }
}

TEST_F(InterleavedFixture, SeekStopsTasksOutsideTheRegionLaterEventsDoNot) {
    setStreams({interleavedStream(0, 1000, 1000, 1000000, 10)});
    make();
    DLHoleList regions{makeDLHole(0, 100000)};
    auto inside = manager->addTask(1000, 50000);
    auto outside = manager->addTask(5000000, 6000000);
    auto open = manager->addTask(7000000, -1);
    // _firstPass is still true, so even a plain schedule event stops the task outside the region.
    // The task with end -1 also starts outside but keeps running.
    strategy->rescheduleIfNeeded(DLEventTriggerSchedule, regions);  // first pass
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].task, outside);
    auto later = manager->addTask(8000000, 9000000);
    strategy->rescheduleIfNeeded(DLEventTriggerSchedule, regions);
    EXPECT_EQ(manager->stops.size(), 1u);
    strategy->rescheduleIfNeeded(DLEventSeek, regions);
    ASSERT_EQ(manager->stops.size(), 2u);
    EXPECT_EQ(manager->stops[1].task, later);
    (void)inside;
    (void)open;
}

TEST_F(InterleavedFixture, RangeStartCacheIsSkippedWhileDataIsPruned) {
    setStreams({interleavedStream(0, 1000, 1000, 1000000, 20)});
    make();
    // Stored for stream 0: a reader between samples 0 and 5 finds its data missing from sample 5
    // on. The lookup at reading index 2 therefore jumps to 5.
    strategy->updateRangeStartCache(0, 0, 5);
    int32_t index = 2;
    int64_t position = 2000;
    strategy->findStreamNeedFillIndexFromRangeStartCache(0, 2, index, position);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(position, 5000);

    // A pruned total above zero disables the cache both ways: the lookup leaves index at 2, and
    // the update to 9 is dropped.
    manager->pruneDataTotalSize = 1;
    index = 2;
    position = 2000;
    strategy->findStreamNeedFillIndexFromRangeStartCache(0, 2, index, position);
    EXPECT_EQ(index, 2);
    strategy->updateRangeStartCache(0, 0, 9);
    manager->pruneDataTotalSize = 0;
    strategy->findStreamNeedFillIndexFromRangeStartCache(0, 2, index, position);
    EXPECT_EQ(index, 5);  // the pruned update was not stored
    // Outside the cached reading span nothing changes.
    index = 7;
    strategy->findStreamNeedFillIndexFromRangeStartCache(0, 7, index, position);
    EXPECT_EQ(index, 7);
}

TEST_F(InterleavedFixture, ProgressiveSchedulerSwitchesToTheStrategy) {
    manager->largeInterleavedEnabled = true;
    manager->maxAVDelta = 1;
    manager->unexpectedSeekCount = 3;
    manager->configMaxTaskCount = 3;
    manager->needBufferMs = 2000;
    setStreams({interleavedStream(0, 10000, 10000, 40000, 100), interleavedStream(10000000, 1000, 1000, 40000, 100)});
    scheduler = std::make_shared<NormalDLScheduler>(manager, manager);
    // The regions are those of the first test; with three tasks allowed, each gets its own.
    scheduler->onDLEvent(DLEventUnexpectedSeek, nullptr, 0);
    ASSERT_TRUE(scheduler->hasLargeInterleavedStrategy());
    EXPECT_EQ(manager->switchedToInterleaved, 2);
    std::vector<Range> created;
    for (const auto& c : manager->creates) created.emplace_back(c.start, c.end);
    EXPECT_EQ(created, (std::vector<Range>{{0, 565535}, {10000000, 10115535}}));

    // Memory mode turns the mode off again.
    manager->memoryMode = true;
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    EXPECT_FALSE(scheduler->hasLargeInterleavedStrategy());
}

TEST_F(InterleavedFixture, FailedStartIsNotRetried) {
    manager->largeInterleavedEnabled = true;
    manager->maxAVDelta = 1;
    manager->unexpectedSeekCount = 3;
    scheduler = std::make_shared<NormalDLScheduler>(manager, manager);
    // No streams are set yet, so the strategy cannot start. Setting them afterwards does not bring
    // it back, and switchedToInterleaved keeps its -1.
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    EXPECT_FALSE(scheduler->hasLargeInterleavedStrategy());
    setStreams({interleavedStream(0, 10000, 10000, 40000, 100)});
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    EXPECT_FALSE(scheduler->hasLargeInterleavedStrategy());
    EXPECT_EQ(manager->switchedToInterleaved, -1);
}

}  // namespace
}  // namespace velora
