/*
 * Checks preview fetching against a fake manager at two levels. Some tests build a strategy
 * directly and drive its batches by setting sample statuses by hand; others send events through
 * the main scheduler and look at the tasks the fake recorded. Cached ranges, play position and
 * parameter text are set on the fake before the strategy or event that reads them. Byte offsets
 * follow from sample times, so expected ranges can be worked out by hand.
 */
#include "ostreo/r2/src/download/scheduler/normal_sub_dl_scheduler.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/scheduler/fmp4_preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/mp4_preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"

namespace velora {
namespace {

using schedtest::FakeManager;
using StatusRow = std::pair<SubSchedulerStatus, int64_t>;

// A one-hour film with a key frame every 2 s, 100,000 bytes apart.
std::vector<DLPreviewInfoPtr> hourOfPreviews() {
    std::vector<DLPreviewInfoPtr> out;
    // Sample i lies at 2000 * i ms and byte 100000 * i. The one at 62000 ms has index 31 and
    // covers bytes 3,100,000 to 3,109,999, ends included.
    for (int64_t i = 0; i < 1800; ++i) {
        auto info = std::make_shared<DLPreviewInfo>();
        info->timeStampMs = 2000 * i;
        info->startPosition = 100000 * i;
        info->endPosition = 100000 * i + 9999;
        out.push_back(info);
    }
    return out;
}

struct PreviewFixture : ::testing::Test {
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<NormalDLScheduler> scheduler;

    void SetUp() override {
        // Large enough for the last sample, index 1799, which ends at byte 179,909,999.
        manager->contentLength = 200000000;
        manager->previewEnabled = true;
        manager->t3Happened = true;
        manager->previewInfos = hourOfPreviews();
        scheduler = std::make_shared<NormalDLScheduler>(manager, manager);
    }
    std::unique_ptr<Mp4PreviewBatchDownloadStrategy> mp4() {
        // This strategy is separate from any the scheduler makes for itself; the scheduler serves
        // only as its handler. Initialising it already fills the first batch and reports the
        // parameters status.
        auto s = std::make_unique<Mp4PreviewBatchDownloadStrategy>(manager, scheduler);
        EXPECT_TRUE(s->initIfNeeded());
        return s;
    }
    // Filled media time ahead of the play position, through the cache.
    void setFilledMs(int64_t ms) {
        manager->cached.clear();
        manager->readPosition = 0;
        // The end is inclusive, hence the minus one: at 100 bytes per ms, 12000 ms fill bytes 0 to
        // 1,199,999.
        manager->addCached(0, ms * manager->bytesPerMs - 1);
    }
    std::vector<std::pair<int64_t, int64_t>> previewCreates() const {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& c : manager->creates) {
            if (c.type == kTaskSchedulerSub) out.emplace_back(c.start, c.end);
        }
        return out;
    }
};

// Pairs without a key, a value or an equals sign are skipped and leave the defaults standing, so
// one bad pair does not spoil its neighbours.
TEST_F(PreviewFixture, ParametersAreReadLeniently) {
    auto p = PreviewBatchParams::parse(
        "task_count=3&filled_time_ms=7000&bogus=1&=4&min_interval_ms=&max_interval_ms=0"
        "&partial_time_ms=30000x&nokey");
    EXPECT_EQ(p.taskCount, 3);
    EXPECT_EQ(p.filledTimeMs, 7000);
    EXPECT_EQ(p.minFilledTimeMs, 5000);
    EXPECT_EQ(p.maxIntervalMs, 60000);  // 0 is not allowed
    EXPECT_EQ(p.minIntervalMs, 5000);
    // Digits before a stray letter still count: 30000x is read as 30000.
    EXPECT_EQ(p.partialTimeMs, 30000);
    EXPECT_EQ(p.batchStepCount, -1);
}

TEST_F(PreviewFixture, FirstBatchTakesOneSamplePerMinute) {
    auto s = mp4();
    EXPECT_EQ(s->currentBatch().size(), 60u);
    std::vector<int64_t> first;
    for (const auto& info : s->currentBatch()) {
        if (first.size() < 3) first.push_back(info->timeStampMs);
    }
    // A key frame lies at exactly 60000 ms, yet the batch takes 62000: past the start, the sample
    // chosen is the first one after the multiple of the interval.
    EXPECT_EQ(first, (std::vector<int64_t>{0, 62000, 122000}));
    EXPECT_EQ(manager->subStatuses, (std::vector<StatusRow>{{kSubSchedulerStatusParamsRead, 60000}}));
}

TEST_F(PreviewFixture, BatchIntervalsHalveDownToTheMinimum) {
    struct Case {
        const char* params;
        std::vector<StatusRow> statuses;
    };
    // Halving goes on while the interval is above the 5000 ms minimum, so 7500 leads to a last
    // batch at 3750. With a step count of 2 the ratio 60000 / 5000 = 12 has the square root 3.46,
    // rounded up to a divisor of 4: 15000, then 3750.
    const std::vector<Case> cases = {
        {"",
         {{kSubSchedulerStatusParamsRead, 60000},
          {kSubSchedulerStatusBatchBegin, 30000},
          {kSubSchedulerStatusBatchBegin, 15000},
          {kSubSchedulerStatusBatchBegin, 7500},
          {kSubSchedulerStatusBatchBegin, 3750},
          {kSubSchedulerStatusCompleted, -1}}},
        {"batch_step_count=2",
         {{kSubSchedulerStatusParamsRead, 60000},
          {kSubSchedulerStatusBatchBegin, 15000},
          {kSubSchedulerStatusBatchBegin, 3750},
          {kSubSchedulerStatusCompleted, -1}}},
    };
    for (const auto& c : cases) {
        manager->subStatuses.clear();
        manager->previewParams = c.params;
        // Status is kept in the sample objects, so each case needs new ones; those of the case
        // before are already done.
        manager->previewInfos = hourOfPreviews();
        manager->addCached(0, manager->contentLength - 1);  // every sample is there
        auto s = mp4();
        // With nothing left to fetch, this single call runs through all the batches and ends in
        // completion, not just in an empty answer.
        EXPECT_EQ(s->findNextNeedDownloadSegment(), nullptr);
        EXPECT_TRUE(s->isCompleted());
        EXPECT_EQ(manager->subStatuses, c.statuses) << c.params;
        // Each sample is reported once, however many batches held it.
        std::set<DLPreviewInfo*> distinct;
        for (const auto& info : manager->reported) distinct.insert(info.get());
        EXPECT_EQ(distinct.size(), manager->reported.size());
        EXPECT_GE(manager->reported.size(), 60u);
        manager->reported.clear();
    }
}

TEST_F(PreviewFixture, UnboundedBatchWaitsForItsSamples) {
    auto s = mp4();
    std::vector<DLPreviewInfoPtr> batch(s->currentBatch().begin(), s->currentBatch().end());
    // One finished sample is not enough while the others have not been started.
    batch.front()->status = 3;
    EXPECT_FALSE(s->isCurrentBatchFinished(-1, -1));
    // Status 2, data present but not yet reported, is enough to finish a batch; reporting may come
    // later.
    for (auto& info : batch) info->status = 2;
    batch.back()->status = 4;  // failed samples are never fetched again
    EXPECT_TRUE(s->isCurrentBatchFinished(-1, -1));
    // With a window, samples outside it do not count.
    batch[30]->status = 0;
    EXPECT_FALSE(s->isCurrentBatchFinished(-1, -1));
    // The window ends at 1,742,000 ms, the time of sample 29 in the batch, so the unstarted sample
    // 30 at 1,802,000 ms no longer holds the batch back.
    EXPECT_TRUE(s->isCurrentBatchFinished(1, batch[29]->timeStampMs));
}

TEST_F(PreviewFixture, PartialBatchesLookAfterThePlayPosition) {
    manager->playMs = 1000000;
    auto s = mp4();
    // Partial batches start at index 2 by default, so batches 0 and 1 must still be unbounded.
    // Marking their samples as reported lets the strategy move on without any download, and leaves
    // the interval at 15000 ms.
    for (int batch = 0; batch < 2; ++batch) {
        int64_t from = 0;
        int64_t to = 0;
        s->currentWindow(from, to);
        EXPECT_EQ(from, -1);
        EXPECT_EQ(to, -1);
        for (const auto& info : s->currentBatch()) info->status = 3;
        ASSERT_TRUE(s->goToNextBatchIfNeeded(-1, -1));
    }
    int64_t from = 0;
    int64_t to = 0;
    s->currentWindow(from, to);
    // The window runs from the play position over the default partial time: 1,000,000 + 60,000 =
    // 1,060,000 ms.
    EXPECT_EQ(from, 1000000);
    EXPECT_EQ(to, 1060000);
    int64_t expectedTime = -1;
    for (const auto& info : s->currentBatch()) {
        if (info->timeStampMs >= 1000000) {
            expectedTime = info->timeStampMs;
            break;
        }
    }
    auto segment = s->findNextNeedDownloadSegment();
    ASSERT_NE(segment, nullptr);
    // Time divided by 2000 gives the sample index, times 100000 its first byte: a sample at
    // 1,006,000 ms has index 503 and starts at 50,300,000.
    EXPECT_EQ(segment->start, expectedTime / 2000 * 100000);
    // Once the window is done the next batch begins, still windowed at 7.5 s.
    for (const auto& info : s->currentBatch()) {
        if (info->timeStampMs >= 1000000 && info->timeStampMs <= 1060000) info->status = 3;
    }
    segment = s->findNextNeedDownloadSegment();
    ASSERT_NE(segment, nullptr);
    EXPECT_DOUBLE_EQ(s->currentBatchIntervalMs(), 7500);
    // The play position matches sample index 500, so no range may start before byte 50,000,000.
    EXPECT_GE(segment->start, 1000000 / 2000 * 100000);
}

TEST_F(PreviewFixture, FilledTimeDecidesStopHoldOrFetch) {
    struct Case {
        int64_t filledMs;
        bool stops;
        bool creates;
    };
    // The cases sit on both sides of the default limits: below 5000 ms running preview tasks are
    // stopped, from 5000 to 9999 nothing changes, and from 10000 new ones are created.
    const Case cases[] = {{4000, true, false}, {5000, false, false}, {9999, false, false}, {10000, false, true}};
    for (const auto& c : cases) {
        // The fake collects stops and creates over its lifetime, so each case gets a new one, and
        // SetUp must then build a scheduler bound to it.
        manager = std::make_shared<FakeManager>();
        SetUp();
        setFilledMs(c.filledMs);
        scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
        EXPECT_EQ(!manager->stopTypes.empty(), c.stops) << c.filledMs;
        EXPECT_EQ(!previewCreates().empty(), c.creates) << c.filledMs;
    }
}

TEST_F(PreviewFixture, PreviewTasksTakeSamplesNotYetCached) {
    // Two places let a single pass create two tasks. The samples at 62000 and 122000 ms have
    // indexes 31 and 61, which gives the byte ranges expected below.
    manager->previewParams = "task_count=2";
    setFilledMs(12000);  // samples 0..11 of the cache hold bytes 0..1,199,999
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    // From the play position on: the first batch samples beyond the cache.
    EXPECT_EQ(previewCreates(), (std::vector<std::pair<int64_t, int64_t>>{{3100000, 3109999}, {6100000, 6109999}}));
    // Places are full: nothing more on the next pass.
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    EXPECT_EQ(previewCreates().size(), 2u);
    // The sample at 0 was cached, hence reported.
    ASSERT_FALSE(manager->reported.empty());
    EXPECT_EQ(manager->reported.front()->timeStampMs, 0);
}

TEST_F(PreviewFixture, WaitingSampleReportedOnceWrittenOrRefetched) {
    manager->segmentWrittenStatus = 1;  // cached, still being written
    manager->addCached(0, 9999);
    auto s = mp4();
    auto first = *s->currentBatch().begin();
    // The search finds the bytes in the cache and moves the sample to status 2, but only the
    // notify step reports it, and not before the segment is written.
    s->findNeedDownloadSegment(*scheduler, first);
    EXPECT_EQ(first->status, 2);
    s->notifyDownloadedInfoIfNeeded();
    EXPECT_TRUE(manager->reported.empty());
    manager->segmentWrittenStatus = 2;
    s->notifyDownloadedInfoIfNeeded();
    ASSERT_EQ(manager->reported.size(), 1u);
    EXPECT_EQ(first->status, 3);
    // A second call must not report the sample again, as reporting took it off the waiting list.
    s->notifyDownloadedInfoIfNeeded();
    EXPECT_EQ(manager->reported.size(), 1u);
    // Turning preview on again reports what was reported before.
    s->dealWithSpecialEvent(DLEventPreviewSchedulerEnabled);
    EXPECT_EQ(manager->reported.size(), 2u);
}

TEST_F(PreviewFixture, FragmentedSampleNeedsOneOrTwoRanges) {
    int64_t keyFrameBytes = 5000;
    FMp4PreviewBatchDownloadStrategy s(
        manager, scheduler, [&](const std::vector<uint8_t>&, int64_t start) { return start + keyFrameBytes; });
    ASSERT_TRUE(s.initIfNeeded());
    auto info = std::make_shared<DLPreviewInfo>();
    info->startPosition = 1000000;

    auto segment = s.findNeedDownloadSegment(*scheduler, info);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->start, 1000000);
    // Before any size is known the guess is 12288 bytes, and the inclusive end is therefore start
    // + 12287.
    EXPECT_EQ(segment->end, 1000000 + 12287);
    manager->addCached(1000000, 1000000 + 12287);
    EXPECT_EQ(s.findNeedDownloadSegment(*scheduler, info), nullptr);
    EXPECT_EQ(info->status, 3);  // the key frame ended inside the first guess
    EXPECT_EQ(info->endPosition, 1005000);

    // A key frame beyond the guess needs a second range.
    keyFrameBytes = 20000;
    auto big = std::make_shared<DLPreviewInfo>();
    big->startPosition = 3000000;
    manager->addCached(3000000, 3000000 + 4999);  // the guess is now the largest size seen: 5,000
    segment = s.findNeedDownloadSegment(*scheduler, big);
    EXPECT_EQ(big->predictEndPosition, 3004999);
    EXPECT_EQ(big->status, 1);
    EXPECT_EQ(big->endPosition, 3020000);
    ASSERT_NE(segment, nullptr);
    // The 5,000 guessed bytes are cached, so the second range starts right behind them and runs to
    // the end the parser gave.
    EXPECT_EQ(segment->start, 3005000);
    EXPECT_EQ(segment->end, 3020000);

    // A header that cannot be read fails the sample for good.
    keyFrameBytes = -1;
    auto broken = std::make_shared<DLPreviewInfo>();
    broken->startPosition = 5000000;
    // Far more than the guess is cached, so the failure can only come from the parser's negative
    // answer, not from lack of data.
    manager->addCached(5000000, 5100000);
    EXPECT_EQ(s.findNeedDownloadSegment(*scheduler, broken), nullptr);
    EXPECT_EQ(broken->status, 4);
}

TEST_F(PreviewFixture, NoStrategyWithoutPreviewRangeOrFirstBuffering) {
    NormalSubDLScheduler sub(manager, scheduler);
    EXPECT_TRUE(sub.initDownloadStrategyIfNeeded());
    manager->t3Happened = false;
    EXPECT_FALSE(sub.initDownloadStrategyIfNeeded());
    EXPECT_EQ(sub.strategy(), nullptr);
    manager->t3Happened = true;
    // The type is changed while no strategy exists, because the type is read only when one is
    // created. Type 2 has no strategy, so nothing is built, and type 1 can then be picked up by
    // the next call.
    manager->movType = 2;
    EXPECT_FALSE(sub.initDownloadStrategyIfNeeded());
    manager->movType = 1;
    EXPECT_TRUE(sub.initDownloadStrategyIfNeeded());
    EXPECT_NE(dynamic_cast<FMp4PreviewBatchDownloadStrategy*>(sub.strategy()), nullptr);
}

}  // namespace
}  // namespace velora
