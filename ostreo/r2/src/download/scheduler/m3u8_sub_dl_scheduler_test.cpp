/*
 * Checks the two strategies alone and through the sub-scheduler, then once through the playlist
 * scheduler, plus the preview sample record and its ordering. Fakes stand on both sides: the
 * manager supplies parameters, play position and running tasks, and the handler answers segment
 * state from sets and records what it is told. A started download stays running until the test
 * ends it, so each pass sees the state the test set up.
 */
#include "ostreo/r2/src/download/scheduler/m3u8_sub_dl_scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/testing/m3u8_scheduler_test_doubles.h"
#include "ostreo/r2/src/download/scheduler/preview_batch_download_strategy.h"
#include "ostreo/r2/src/download/scheduler/specific_data_download_strategy.h"

namespace velora {
namespace {

using schedtest::FakePlaylistManager;
using schedtest::SubStatusCall;
using Ts = std::vector<int32_t>;

// The playlist scheduler as the sub-scheduler sees it, from plain sets.
class FakeSubHandler : public M3U8DLSchedulerHandler {
public:
    bool isTsDownloaded(int32_t ts) override { return downloaded.count(ts) > 0; }
    bool isTsDownloadError(int32_t ts) override { return failed.count(ts) > 0; }
    bool isTsDownloading(int32_t ts) override { return downloading.count(ts) > 0; }
    // Nothing is added to the manager's task list here, so a created segment does not use up
    // capacity; a test that needs running tasks calls addSegmentTask.
    bool handleCreateTask(int32_t ts, TaskSchedulerType type) override {
        creates.push_back(ts);
        types.insert(type);
        // Models a segment found to be present only on creation: isTsDownloaded says false until
        // then, and moving it to downloaded keeps the next search from picking it again.
        if (alreadyDownloaded.count(ts) > 0) {
            downloaded.insert(ts);
            return false;
        }
        downloading.insert(ts);
        return true;
    }
    void handlePauseTasks(TaskSchedulerType type, DLTaskPauseReason reason) override {
        pauses.push_back({type, reason});
    }
    void handleResumeTasks(TaskSchedulerType type) override { resumes.push_back(type); }
    void handleTriggerSchedule() override { ++triggers; }
    int64_t getFilledTimeMs() override { return filledMs; }
    void handleSubSchedulerStatusChanged(SubDownloadStrategyType type, SubSchedulerStatus status,
                                         int64_t value) override {
        statuses.push_back({type, status, value});
    }
    // Every running download ends as downloaded.
    void finishAll() {
        downloaded.insert(downloading.begin(), downloading.end());
        downloading.clear();
    }

    std::set<int32_t> downloaded;
    std::set<int32_t> failed;
    std::set<int32_t> downloading;
    std::set<int32_t> alreadyDownloaded;
    // Clears both waits tested below, 30000 ms for preview and 10000 ms for specific data, so
    // tests about picking are not held up by them.
    int64_t filledMs = 100000;
    std::vector<int32_t> creates;
    std::set<TaskSchedulerType> types;
    std::vector<std::pair<TaskSchedulerType, DLTaskPauseReason>> pauses;
    std::vector<TaskSchedulerType> resumes;
    std::vector<SubStatusCall> statuses;
    int32_t triggers = 0;
};

SubStatusCall preview(SubSchedulerStatus status, int64_t value) { return {kSubDownloadStrategyPreview, status, value}; }

// A 10-minute playlist of 10-s segments.
struct SubFixture : ::testing::Test {
    std::shared_ptr<FakePlaylistManager> manager = std::make_shared<FakePlaylistManager>();
    std::shared_ptr<FakeSubHandler> handler = std::make_shared<FakeSubHandler>();

    void SetUp() override {
        // 60 segments of 10000 ms make 600 s, and a segment number times 10 is its start in
        // seconds: number 42 starts at 420 s.
        manager->setUniformSegments(60, 10000, 1000000);
        manager->previewEnabled = true;
        manager->t3Happened = true;
    }
    std::unique_ptr<PreviewBatchDownloadStrategy> previewStrategy() {
        return std::make_unique<PreviewBatchDownloadStrategy>(manager, handler);
    }
    // Picks until the strategy has nothing more, each pick downloaded at once.
    Ts drain(SubDownloadStrategy& s) {
        Ts picks;
        for (int32_t ts = s.findNextNeedDownloadTs(); ts >= 0; ts = s.findNextNeedDownloadTs()) {
            picks.push_back(ts);
            handler->downloaded.insert(ts);
            // Ends the loop after 1001 picks if the strategy does not run dry, so that the test
            // fails on its checks rather than hanging.
            if (picks.size() > 1000) break;
        }
        return picks;
    }
};

TEST_F(SubFixture, FirstBatchTakesASegmentPerMinute) {
    auto s = previewStrategy();
    // 60000 ms over 10000 ms segments is every sixth number. 54 starts at 540 s; a further sample
    // at 600 s would lie at the end of the playlist.
    EXPECT_EQ(s->batchTsNos(), (std::set<int32_t>{0, 6, 12, 18, 24, 30, 36, 42, 48, 54}));
    EXPECT_EQ(handler->statuses, (std::vector<SubStatusCall>{preview(kSubSchedulerStatusParamsRead, 60000)}));

    Ts firstBatch;
    for (int i = 0; i < 10; ++i) {
        firstBatch.push_back(s->findNextNeedDownloadTs());
        handler->downloaded.insert(firstBatch.back());
    }
    EXPECT_EQ(firstBatch, (Ts{0, 6, 12, 18, 24, 30, 36, 42, 48, 54}));
    // The next pick opens the second batch: the segments at 30, 90, ... s.
    EXPECT_EQ(s->findNextNeedDownloadTs(), 3);
    // The batch moves on inside the search: the eleventh call finds all ten samples downloaded,
    // opens the 30000 ms batch and returns its first new segment.
    EXPECT_EQ(s->batchIndex(), 1);
    for (int32_t ts : {3, 9, 15, 21, 27, 33, 39, 45, 51, 57}) EXPECT_EQ(s->batchTsNos().count(ts), 1u) << ts;
}

TEST_F(SubFixture, SpacingsHalveDownToTheMinimum) {
    auto s = previewStrategy();
    Ts picks = drain(*s);
    EXPECT_TRUE(s->isCompleted());
    // Each batch halves the spacing before it, 60000 down to 3750. The first spacing is reported
    // with the parameters read and not as a batch begin, and completion carries -1 in place of a
    // spacing.
    std::vector<SubStatusCall> expected = {
        preview(kSubSchedulerStatusParamsRead, 60000), preview(kSubSchedulerStatusBatchBegin, 30000),
        preview(kSubSchedulerStatusBatchBegin, 15000), preview(kSubSchedulerStatusBatchBegin, 7500),
        preview(kSubSchedulerStatusBatchBegin, 3750),  preview(kSubSchedulerStatusCompleted, -1),
    };
    EXPECT_EQ(handler->statuses, expected);
    // The last batch, at 3.75 s, reaches every segment of the playlist.
    EXPECT_EQ(picks.size(), 60u);
    // No number comes twice, although segment 6, at 60 s, is a sample of all five batches.
    EXPECT_EQ(std::set<int32_t>(picks.begin(), picks.end()).size(), 60u);
}

TEST_F(SubFixture, StepCountSetsTheDivisor) {
    manager->previewParams = "batch_step_count=3";
    auto s = previewStrategy();
    EXPECT_EQ(s->intervalDivisor(), 3);
    std::vector<double> spacings = {s->currentBatchIntervalMs()};
    while (!s->isCompleted()) {
        int32_t ts = s->findNextNeedDownloadTs();
        if (ts >= 0) handler->downloaded.insert(ts);
        // The search switches batches by itself, so a new spacing is noticed by comparing after
        // each pick; the limit of ten ends the loop if the spacing keeps shrinking.
        if (spacings.back() != s->currentBatchIntervalMs()) spacings.push_back(s->currentBatchIntervalMs());
        ASSERT_LT(spacings.size(), 10u);
    }
    ASSERT_EQ(spacings.size(), 4u);
    EXPECT_DOUBLE_EQ(spacings[0], 60000.0);
    EXPECT_DOUBLE_EQ(spacings[1], 20000.0);
    // The spacing is kept as a fraction, 20000 / 3 = 6666.67, hence the tolerance from here on.
    EXPECT_NEAR(spacings[2], 6666.67, 0.01);
    EXPECT_NEAR(spacings[3], 2222.22, 0.01);
    // Entry 0 is the parameters read, so entry 3 is the third batch begin and the fourth spacing.
    // The reported value is whole: 2222.22 goes out as 2222.
    EXPECT_EQ(handler->statuses[3], preview(kSubSchedulerStatusBatchBegin, 2222));
}

TEST_F(SubFixture, StartOfAFractionalSpacingLiesOnTheSampledGrid) {
    // 2-s segments; the second spacing is 60 s / 9 = 6666.67 ms, sampled at
    // 0, 6666, 13332, 19998 (segment 9), 26664 (segment 13) ms.
    manager->setUniformSegments(300, 2000, 100000);
    manager->previewParams = "min_interval_ms=7000&batch_step_count=1";
    auto s = previewStrategy();
    // A single step has to cover the way from 60000 to 7000, and 60000 / 7000 = 8.57 comes out as
    // 9.
    EXPECT_EQ(s->intervalDivisor(), 9);
    // Every thirtieth 2-s segment is a 60-s sample, so the first batch is already done and the
    // search below goes straight to the second.
    for (int32_t ts = 0; ts < 300; ts += 30) handler->downloaded.insert(ts);
    manager->openingTsNo = 10;  // starts at 20 s
    // Sample 19998 falls in segment 9, before the opening one, so the next counts: 26664 / 2000
    // gives 13. Working from the exact third step, 3 * 6666.67 = 20000, would give segment 10,
    // which holds no sample.
    EXPECT_EQ(s->findNextNeedDownloadTs(), 13);
    EXPECT_EQ(s->batchIndex(), 1);
}

TEST_F(SubFixture, ParametersAreReadLeniently) {
    manager->previewParams =
        "task_count=2&&filled_time_ms=abc&=5&max_interval_ms=&min_interval_ms=0&partial_time_ms=30000x"
        "&task_count&bogus=3&max_interval_ms=20000";
    auto s = previewStrategy();
    // The bare task_count later in the string has no value and leaves the 2 in place.
    EXPECT_EQ(s->configTaskCount(), 2);
    EXPECT_EQ(s->configNeedFillTimeMs(), 0);
    // The empty max_interval_ms does not stop the later 20000 from counting, and a minimum of 0 is
    // not taken: 5000 stands.
    EXPECT_DOUBLE_EQ(s->currentBatchIntervalMs(), 20000.0);
    EXPECT_EQ(s->minIntervalMs(), 5000);

    // Absurd settings whose divisor would round to 1 still end.
    manager->previewParams = "max_interval_ms=2147483647&min_interval_ms=2147483646&batch_step_count=2147483647";
    manager->hlsDurationMs = 2147483647;
    s = previewStrategy();
    // 2 is the smallest divisor that works, since dividing by 1 would leave the spacing as it is
    // and the batches would not end.
    EXPECT_EQ(s->intervalDivisor(), 2);
    drain(*s);
    EXPECT_TRUE(s->isCompleted());
}

TEST_F(SubFixture, PartialBatchesStayNearThePlayPosition) {
    // The first two batches are whole; from the third (15 s) only the
    // opening segment up to play + 60 s.
    auto s = previewStrategy();
    // Ten picks at 60 s and the ten new ones at 30 s use up both whole batches.
    for (int i = 0; i < 20; ++i) handler->downloaded.insert(s->findNextNeedDownloadTs());
    manager->playMs = 200000;
    manager->openingTsNo = 20;
    Ts picks;
    // The batch index is checked after each pick because the call that finds batch 2 used up
    // already returns a segment of the next batch.
    for (int32_t ts = s->findNextNeedDownloadTs(); ts >= 0 && s->batchIndex() == 2; ts = s->findNextNeedDownloadTs()) {
        picks.push_back(ts);
        handler->downloaded.insert(ts);
    }
    // The samples in range are 210, 225, 240 and 255 s, in segments 21, 22, 24 and 25. 21 and 24
    // came with the first two batches.
    EXPECT_EQ(picks, (Ts{22, 25}));  // 15, 45 s of each minute, 20..26 only
    EXPECT_EQ(s->getCurrentBatchMinTs(), 20);
    // 200 s of play plus 60 s is 260 s, the start of segment 26.
    EXPECT_EQ(s->getCurrentBatchMaxTs(), 26);
}

TEST_F(SubFixture, SearchGoesBackFromTheOpeningSegment) {
    auto s = previewStrategy();
    manager->openingTsNo = 40;  // the first sample at or after 400 s is 420 s
    handler->downloaded = {42, 48, 54};
    // All samples from the opening segment to the end are present, so the search turns round and
    // takes the nearest one before it.
    EXPECT_EQ(s->findNextNeedDownloadTs(), 36);
    handler->downloading.insert(36);
    // A running download is passed over just like a finished one.
    EXPECT_EQ(s->findNextNeedDownloadTs(), 30);
    // The smallest sample is never reached going back.
    handler->downloaded.insert({6, 12, 18, 24, 30});
    // Segment 0 is still missing and 36 still running, so -1 means nothing to start now, not that
    // the batch is over.
    EXPECT_EQ(s->findNextNeedDownloadTs(), -1);
    EXPECT_EQ(s->batchIndex(), 0);
}

TEST_F(SubFixture, NoDurationCompletesAtOnce) {
    manager->hlsDurationMs = -1;
    auto s = previewStrategy();
    EXPECT_TRUE(s->batchTsNos().empty());
    EXPECT_EQ(s->findNextNeedDownloadTs(), -1);
    EXPECT_TRUE(s->isCompleted());
    // Without a duration there is nothing to sample, so not even the parameters read is reported.
    EXPECT_EQ(handler->statuses, (std::vector<SubStatusCall>{preview(kSubSchedulerStatusCompleted, -1)}));
}

TEST_F(SubFixture, PreviewWaitsForTheFirstBufferingToEnd) {
    manager->t3Happened = false;
    M3U8SubDLScheduler sub(manager, handler);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(sub.previewStrategy(), nullptr);
    EXPECT_TRUE(handler->creates.empty());

    manager->t3Happened = true;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    ASSERT_NE(sub.previewStrategy(), nullptr);
    EXPECT_EQ(handler->statuses.front(), preview(kSubSchedulerStatusParamsRead, 60000));
    // The pass that creates the strategy also makes its first pick, and with these settings a pass
    // starts one segment.
    EXPECT_EQ(handler->creates, (Ts{0}));
    EXPECT_EQ(handler->types, (std::set<TaskSchedulerType>{kTaskSchedulerSub}));
}

TEST_F(SubFixture, DroppedPreviewStartsAgainFromTheFirstSpacing) {
    M3U8SubDLScheduler sub(manager, handler);
    // One segment a pass: ten passes finish the 60 s batch, and the last two are in the 30 s
    // batch.
    for (int i = 0; i < 12; ++i) {
        sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
        handler->finishAll();
    }
    EXPECT_EQ(sub.previewStrategy()->batchIndex(), 1);
    manager->previewEnabled = false;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(sub.previewStrategy(), nullptr);
    // Say the cache lost everything meanwhile: the new strategy starts over.
    handler->downloaded.clear();
    // Emptied so that the checks below see only what the new strategy does.
    handler->creates.clear();
    handler->statuses.clear();
    manager->previewEnabled = true;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(handler->statuses.front(), preview(kSubSchedulerStatusParamsRead, 60000));
    EXPECT_EQ(handler->creates, (Ts{0}));
    EXPECT_EQ(sub.previewStrategy()->batchIndex(), 0);
    EXPECT_DOUBLE_EQ(sub.previewStrategy()->currentBatchIntervalMs(), 60000.0);
}

TEST_F(SubFixture, PausedWhileTheMainSchedulerIsNotFarEnoughAhead) {
    M3U8SubDLScheduler sub(manager, handler);
    // One millisecond short of the 30000 the preview waits for; the limit itself is enough, as the
    // second half shows.
    handler->filledMs = 29999;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(handler->pauses.size(), 2u);
    EXPECT_EQ(handler->pauses[0], std::make_pair(kTaskSchedulerSub, kDLTaskPauseReasonNone));
    EXPECT_TRUE(sub.isSubSchedulerTaskPaused());
    EXPECT_TRUE(handler->creates.empty());

    handler->filledMs = 30000;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    // Two allowed passes, one resume: the second finds the scheduler no longer paused.
    EXPECT_EQ(handler->resumes, (std::vector<TaskSchedulerType>{kTaskSchedulerSub}));
    EXPECT_FALSE(sub.isSubSchedulerTaskPaused());
    // The -1 stands where a spacing would be, as no new batch was opened here.
    EXPECT_EQ(handler->statuses.back(), preview(kSubSchedulerStatusBatchBegin, -1));

    // Memory mode pauses the preview even though the 30000 ms are still filled.
    manager->memoryMode = true;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(handler->pauses.size(), 3u);
}

TEST_F(SubFixture, PicksFoundDownloadedEndWithOneTrigger) {
    manager->previewParams = "task_count=3";
    handler->alreadyDownloaded = {0, 6, 12};
    M3U8SubDLScheduler sub(manager, handler);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    // A pick found downloaded still uses one of the three places, so the pass ends here and does
    // not go on to 18.
    EXPECT_EQ(handler->creates, (Ts{0, 6, 12}));
    EXPECT_EQ(handler->triggers, 1);

    // Capacity counts the running tasks of the sub-scheduler.
    handler->creates.clear();
    manager->addSegmentTask(18, kTaskSchedulerSub);
    manager->addSegmentTask(19, kTaskSchedulerSub);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    // Three places less two running tasks leave one. 18 is picked although the manager has a task
    // for it, because segment state comes from the handler, which does not list it as downloading.
    EXPECT_EQ(handler->creates, (Ts{18}));
    EXPECT_EQ(handler->triggers, 1);
}

TEST_F(SubFixture, SpecificDataGoesFirstAndCompletesWhenAllAreDoneOrFailed) {
    manager->specificTsNos = {5, 7, 9};
    manager->specificParams = "task_count=3&filled_time_ms=0&task_count";
    // With a required fill of 0 the specific data may start on an empty buffer, where the preview
    // would still wait.
    handler->filledMs = 0;
    M3U8SubDLScheduler sub(manager, handler);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    ASSERT_NE(sub.specificStrategy(), nullptr);
    EXPECT_EQ(sub.specificStrategy()->configTaskCount(), 3);
    EXPECT_EQ(handler->creates, (Ts{5, 7, 9}));

    // Still downloading: not complete, no preview.
    handler->creates.clear();
    // Enough for the preview to run, so the empty pass below is due to the unfinished specific
    // data and not to a pause.
    handler->filledMs = 100000;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_TRUE(handler->creates.empty());
    EXPECT_FALSE(sub.specificStrategy()->isCompleted());

    handler->downloading.clear();
    // Failed segments count as dealt with; otherwise one that cannot be fetched would hold back
    // the preview for good.
    handler->failed = {5, 7, 9};
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_TRUE(sub.specificStrategy()->isCompleted());
    const SubStatusCall done{kSubDownloadStrategySpecificData, kSubSchedulerStatusCompleted, -1};
    // Completion must be reported once, not again on later passes.
    EXPECT_EQ(std::count(handler->statuses.begin(), handler->statuses.end(), done), 1);
    // The preview batches take over on the next pass.
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(handler->creates, (Ts{0}));
}

TEST_F(SubFixture, SpecificDataDefaultsWaitForTenSeconds) {
    manager->previewEnabled = false;
    manager->specificTsNos = {3};
    handler->filledMs = 9999;
    M3U8SubDLScheduler sub(manager, handler);
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_TRUE(handler->creates.empty());
    EXPECT_EQ(sub.specificStrategy()->configNeedFillTimeMs(), 10000);
    // The limit is inclusive: 9999 waits and 10000 starts.
    handler->filledMs = 10000;
    sub.adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(handler->creates, (Ts{3}));
}

TEST_F(SubFixture, GoneHandlerOrProviderDoesNothing) {
    // The pass returns on the missing handler before it looks at the provider, so no strategy is
    // made although the manager is alive.
    auto sub = std::make_unique<M3U8SubDLScheduler>(manager, std::weak_ptr<M3U8DLSchedulerHandler>());
    sub->adjustSegmentsIfNeeded(DLEventTriggerSchedule);
    EXPECT_EQ(sub->previewStrategy(), nullptr);

    auto s = previewStrategy();
    // The strategy outlives its handler here and must answer without it: no downloading, and each
    // segment asked about counts as not started.
    handler.reset();
    EXPECT_FALSE(s->isAllowDownload());
    EXPECT_EQ(s->getTsDownloadStatus(0), SubDownloadStrategy::kTsNotStarted);
}

TEST_F(SubFixture, PlaylistSchedulerRunsItsSubSchedulerThroughItself) {
    // Through the real playlist scheduler: preview tasks are of type 2 and
    // wait until the main scheduler is 30 s ahead of play.
    manager->configMaxTaskCount = 2;
    auto scheduler = std::make_shared<M3U8DLScheduler>(manager, manager);
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    ASSERT_NE(scheduler->subScheduler(), nullptr);
    EXPECT_TRUE(scheduler->isSubDLSchedulerTaskPaused());
    EXPECT_TRUE(manager->createdTsNos(kTaskSchedulerSub).empty());

    manager->paused = true;
    // Three finished 10-s segments give exactly the 30 s the preview waits for.
    for (int32_t ts = 0; ts < 3; ++ts) {
        manager->complete.insert(ts);
        scheduler->onDLEvent(DLEventTaskFinish, manager->addSegmentTask(ts), 0);
    }
    manager->paused = false;
    manager->tasks.clear();
    scheduler->onDLEvent(DLEventTriggerSchedule, nullptr, 0);
    EXPECT_FALSE(scheduler->isSubDLSchedulerTaskPaused());
    // Segment 0 is downloaded: the first preview pick is the one at 60 s.
    EXPECT_EQ(manager->createdTsNos(kTaskSchedulerSub), (Ts{6}));
}

TEST(DLPreviewInfoTest, ConstructorsAndOrder) {
    DLPreviewInfo open(4, 2000, 1000);
    // Without a size the end is unknown and reads as -1.
    EXPECT_EQ(open.getEndPos(), -1);
    EXPECT_EQ(open.getPredictedEndPos(), -1);
    EXPECT_EQ(open.getIndex(), 4);
    DLPreviewInfo sized(5, 4000, 1000, 500);
    EXPECT_EQ(sized.getStartPos(), 1000);
    // The end position is inclusive: 1000 + 500 - 1 = 1499.
    EXPECT_EQ(sized.getEndPos(), 1499);
    EXPECT_EQ(sized.status, 0);
    EXPECT_FALSE(sized.reported);
    sized.setPredictedEndPos(1800);
    EXPECT_EQ(sized.getPredictedEndPos(), 1800);

    std::set<DLPreviewInfoPtr, PreviewInfoComparator> samples;
    auto first = std::make_shared<DLPreviewInfo>(1, 3000, 0);
    samples.insert(std::make_shared<DLPreviewInfo>(0, 5000, 100));
    samples.insert(first);
    samples.insert(std::make_shared<DLPreviewInfo>(2, 3000, 50));
    // The order goes by the second constructor argument alone: 3000 comes before 5000, and the
    // second sample at 3000 is dropped as a duplicate despite its other index and start position.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(*samples.begin(), first);
}

}  // namespace
}  // namespace velora
