/*
 * Checks the playlist scheduler's decisions one at a time against a fake manager that serves as
 * both its provider and its handler. A test sets up segments and limits on the fake, builds the
 * scheduler with make(), brings segments into a state with markDownloaded() and fail(), sends an
 * event, and compares the calls the fake recorded. Records pile up across events, so tests clear
 * them before the pass they judge. Running tasks hold slots, so tests that need the slots back
 * empty the task list as well. Tests that loop over cases swap in a new manager, which drops the
 * settings made in SetUp() and needs a new make().
 */
#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "ostreo/r2/src/download/scheduler/testing/m3u8_scheduler_test_doubles.h"

namespace velora {
namespace {

using schedtest::FakePlaylistManager;
using schedtest::FakeTaskPtr;
using Ts = std::vector<int32_t>;

// Not in the fake's list of fast errors, so a segment failing with it is retried until the limit
// on continuous errors is reached.
constexpr int32_t kSlowError = 404;
// SetUp() lists it as a fast error, so one failure is enough to give the segment up.
constexpr int32_t kFastError = 500;

// A playlist of 10-s segments of 1 MB each, read from the start.
struct PlaylistFixture : ::testing::Test {
    std::shared_ptr<FakePlaylistManager> manager = std::make_shared<FakePlaylistManager>();
    std::shared_ptr<M3U8DLScheduler> scheduler;

    void SetUp() override {
        manager->setUniformSegments(10, 10000, 1000000);
        manager->configMaxTaskCount = 3;
        manager->maxContinuousErrors = 3;
        manager->fastErrors = {kFastError};
    }
    // A scheduler keeps the manager it was built with. After replacing `manager`, call this again
    // or events still go to the old pair.
    M3U8DLScheduler& make() {
        scheduler = std::make_shared<M3U8DLScheduler>(manager, manager);
        return *scheduler;
    }
    // The argument carries a segment number for the events that need one, such as the opening or
    // erasing of a segment.
    void pass(DLEventType event = DLEventTriggerSchedule, int arg = 0) { scheduler->onDLEvent(event, nullptr, arg); }
    // Settles state without a planning pass: the manager is paused meanwhile.
    void markDownloaded(int32_t ts) {
        // The segment must be in the cache before the finish event reports it. The manager is left
        // unpaused whatever it was before, so a test that wants it paused sets that afterwards.
        manager->complete.insert(ts);
        manager->paused = true;
        scheduler->onDLEvent(DLEventTaskFinish, manager->addSegmentTask(ts), 0);
        manager->paused = false;
    }
    // Fails the task already running for the segment, or adds one if there is none. Unlike
    // markDownloaded() it does not pause the manager.
    FakeTaskPtr fail(int32_t ts, int32_t error) {
        FakeTaskPtr task;
        for (const auto& t : manager->tasks) {
            if (t->tsNo == ts) task = t;
        }
        if (!task) task = manager->addSegmentTask(ts);
        task->error = error;
        scheduler->onDLEvent(DLEventTaskError, task, 0);
        return task;
    }
};

TEST_F(PlaylistFixture, NextNeededSegmentSkipsDownloadedAndGivenUp) {
    make();
    manager->openingTsNo = 3;
    markDownloaded(3);
    markDownloaded(4);
    fail(5, kFastError);
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 6);
    EXPECT_EQ(scheduler->downloadErrorTsNos(), (std::set<int32_t>{5}));

    for (int32_t ts = 6; ts < 10; ++ts) markDownloaded(ts);
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 10);

    // Nothing missing after the reader and no flow-control limit: every
    // missing segment of the playlist is filled, from 0.
    manager->clearPlaylistRecords();
    pass();
    // Segments 0 to 2 lie behind the reader at 3 and take the three slots. Segment 5 is missing
    // too, but stays out because it was given up.
    EXPECT_EQ(manager->createdTsNos(), (Ts{0, 1, 2}));
}

TEST_F(PlaylistFixture, UnknownReadPositionFillsFromTheFirstSegment) {
    make();
    manager->readPosition = -1;
    manager->openingTsNo = 6;
    // With the read position unknown, the opened segment has no say: filling starts at 0 and not
    // at 6.
    pass();
    EXPECT_EQ(manager->createdTsNos(), (Ts{0, 1, 2}));
    EXPECT_EQ(manager->keyAsked, (Ts{0, 1, 2}));
    EXPECT_EQ(manager->initSectionAsked, (Ts{0, 1, 2}));

    manager->clearPlaylistRecords();
    // Frees the slots, so that the empty result below comes from memory mode and not from three
    // tasks still running.
    manager->tasks.clear();
    manager->memoryMode = true;
    pass();
    EXPECT_TRUE(manager->createdTsNos().empty());
}

TEST_F(PlaylistFixture, CompletionStatusAndTolerance) {
    // Eight segments of 12 s and two of 2 s: 100 s in all.
    struct Case {
        float tolerance;
        M3U8DownloadStatus status;
    };
    for (const Case c : {Case{0.05f, kM3U8DownloadCompleteWithinTolerance}, Case{0.03f, kM3U8DownloadTooManyGivenUp}}) {
        SCOPED_TRACE(c.tolerance);
        manager = std::make_shared<FakePlaylistManager>();
        // The new manager has none of the settings from SetUp(), so the fast error has to be
        // listed again.
        manager->fastErrors = {kFastError};
        manager->setUniformSegments(10, 12000, 1000000);
        manager->segments[8].durationMs = 2000;
        manager->segments[9].durationMs = 2000;
        // The given-up share goes by duration, not by count: segments 8 and 9 are 4 s of 100 s, or
        // 4 %, which is within 0.05 but over 0.03. By count they would be 20 % and fail both.
        manager->tolerance = c.tolerance;
        make();
        for (int32_t ts = 0; ts < 8; ++ts) markDownloaded(ts);
        fail(8, kFastError);
        // Segment 9 is still missing, so there is no verdict yet; it comes once each segment is
        // either downloaded or given up.
        EXPECT_TRUE(manager->allStatuses.empty());
        fail(9, kFastError);
        ASSERT_EQ(manager->allStatuses.size(), 1u);
        EXPECT_EQ(manager->allStatuses[0].status, c.status);
        EXPECT_EQ(manager->allStatuses[0].givenUp, (std::set<int32_t>{8, 9}));
        EXPECT_EQ(manager->allStatuses[0].lastError, kFastError);
        // A done playlist is planned no further.
        manager->clearPlaylistRecords();
        pass();
        EXPECT_TRUE(manager->tsCreates.empty());
        EXPECT_EQ(manager->allStatuses.size(), 1u);
    }
}

TEST_F(PlaylistFixture, AllDownloadedIsStatusZeroAndLiveNeverCompletes) {
    make();
    for (int32_t ts = 0; ts < 10; ++ts) markDownloaded(ts);
    ASSERT_EQ(manager->allStatuses.size(), 1u);
    EXPECT_EQ(manager->allStatuses[0].status, kM3U8DownloadAllComplete);
    EXPECT_TRUE(manager->allStatuses[0].givenUp.empty());
    EXPECT_EQ(manager->allStatuses[0].lastError, 0);

    manager = std::make_shared<FakePlaylistManager>();
    manager->setUniformSegments(4, 10000, 1000000);
    // A live playlist can still gain segments, so having every listed one is not the end of it.
    manager->live = true;
    make();
    for (int32_t ts = 0; ts < 4; ++ts) markDownloaded(ts);
    pass();
    EXPECT_TRUE(manager->allStatuses.empty());
}

TEST_F(PlaylistFixture, WindowReachesAtMostTwoMinutesOrTheNeededBuffer) {
    struct Case {
        int64_t needBufferMs;
        int32_t lastCreated;
    };
    // 200 s are downloaded ahead of play; the window starts at segment 20.
    for (const Case c : {Case{0, 32}, Case{300000, 50}}) {
        SCOPED_TRACE(c.needBufferMs);
        manager = std::make_shared<FakePlaylistManager>();
        manager->setUniformSegments(60, 10000, 1000000);
        // As many slots as segments, so that only the window limits what is created.
        manager->configMaxTaskCount = 60;
        manager->needBufferMs = c.needBufferMs;
        make();
        for (int32_t ts = 0; ts < 20; ++ts) markDownloaded(ts);
        manager->clearPlaylistRecords();
        pass();
        Ts created = manager->createdTsNos();
        ASSERT_FALSE(created.empty());
        EXPECT_EQ(created.front(), 20);
        // The window is measured from the start of segment 20, at 200 s: 120 s more reach 320 s,
        // in segment 32, and a needed buffer of 300 s reaches 500 s, in segment 50.
        EXPECT_EQ(created.back(), c.lastCreated);
        // With the first and last segment known, the count shows that none between them was left
        // out.
        EXPECT_EQ(created.size(), static_cast<size_t>(c.lastCreated - 20 + 1));
    }
}

TEST_F(PlaylistFixture, ReaderAtTheDownloadEdgeGetsTheNextSegment) {
    struct Case {
        const char* name;
        int64_t needBufferMs;
        int64_t playMs;
    };
    // Segments 0-2 are downloaded and read; segment 3 starts at 30 s. A window
    // end that maps before segment 3 must still plan it.
    const Case cases[] = {
        {"no buffer goal", -1, 30000},
        {"buffer goal 0", 0, 30000},
        {"play past the segment start", -1, 30500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_shared<FakePlaylistManager>();
        manager->setUniformSegments(10, 10000, 1000000);
        manager->configMaxTaskCount = 3;
        manager->needBufferMs = c.needBufferMs;
        manager->openingTsNo = 3;
        make();
        for (int32_t ts = 0; ts < 3; ++ts) markDownloaded(ts);
        // Set after the downloads are settled. In the last case play is 500 ms into segment 3,
        // which is not downloaded yet.
        manager->playMs = c.playMs;
        manager->clearPlaylistRecords();
        pass();
        // Exactly one segment although three slots are free: the window is stretched to hold the
        // needed segment and no further.
        EXPECT_EQ(manager->createdTsNos(), (Ts{3}));
    }
}

TEST_F(PlaylistFixture, SegmentsFoundInTheCacheAreSettledWithoutARequest) {
    manager->configMaxTaskCount = 2;
    make();
    markDownloaded(0);
    manager->playMs = 5000;
    manager->needBufferMs = 60000;
    // 2 and 3 reached the cache behind the scheduler's back; 4 is being written.
    manager->complete.insert({2, 3});
    // A segment being written is neither downloaded nor missing: it gets no request and takes no
    // slot.
    manager->writing.insert(4);
    manager->clearPlaylistRecords();
    pass();
    // The two slots go to 1 and 5, because 2, 3 and 4 are passed over without using one up.
    EXPECT_EQ(manager->createdTsNos(), (Ts{1, 5}));
    EXPECT_EQ(manager->downloadedEver, (Ts{2, 3}));
    EXPECT_TRUE(scheduler->isTsDownloaded(2));
    EXPECT_FALSE(scheduler->isTsDownloaded(4));
}

TEST_F(PlaylistFixture, NoSegmentBeyondThePlaylistIsRequested) {
    // The window's 30 % extension for present segments would reach past the
    // last segment: only real segments are asked for.
    make();
    manager->needBufferMs = 100000;
    for (int32_t ts = 1; ts <= 8; ++ts) manager->complete.insert(ts);
    pass();
    // Only two segments are missing, so the third slot stays empty rather than going to a number
    // past 9.
    EXPECT_EQ(manager->createdTsNos(), (Ts{0, 9}));
}

// A live reload that skipped part of the window leaves placeholders without
// a URL in the table: they are never asked for, again and again, and hold
// neither a task slot nor the next needed segment.
TEST_F(PlaylistFixture, PlaceholdersOfALiveTableAreNeverRequested) {
    manager->live = true;
    manager->placeholders = {1, 2};
    manager->needBufferMs = 60000;
    make();
    // Repeated passes would bring a placeholder up again each time if it counted as missing; the
    // list of created tasks must stay the same after the first pass.
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(manager->createdTsNos(), (Ts{0, 3, 4}));
    EXPECT_EQ(manager->runningTsNos(), (Ts{0, 3, 4}));

    // The reader stands on a placeholder, and the search has to step over both of them to reach 3.
    manager->openingTsNo = 1;
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 3);
    markDownloaded(0);
    markDownloaded(3);
    markDownloaded(4);
    manager->clearPlaylistRecords();
    manager->tasks.clear();
    pass();
    // All three slots go to real segments, although 1 and 2 still have no data.
    EXPECT_EQ(manager->createdTsNos(), (Ts{5, 6, 7}));
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 5);

    // A reload that lists the number fills the placeholder in: it is needed.
    manager->placeholders = {2};
    manager->clearPlaylistRecords();
    manager->tasks.clear();
    pass();
    // Segment 1 has a URL now and lies at the reader, so it comes before the later missing ones.
    EXPECT_EQ(manager->createdTsNos().front(), 1);
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 1);
}

// A live stream that ended keeps its table, placeholders and all: once every
// segment with a URL is in, the download is complete.
TEST_F(PlaylistFixture, PlaceholdersLeftInAnEndedTableDoNotHoldCompletion) {
    manager->placeholders = {4, 5};
    make();
    for (int32_t ts : {0, 1, 2, 3, 6, 7, 8}) markDownloaded(ts);
    EXPECT_TRUE(manager->allStatuses.empty());
    // The last segment with a URL completes the playlist, although 4 and 5 never arrived.
    markDownloaded(9);
    ASSERT_EQ(manager->allStatuses.size(), 1u);
    EXPECT_EQ(manager->allStatuses[0].status, kM3U8DownloadAllComplete);

    // Given up on one: judged by the tolerance, placeholders not counted as given up.
    manager = std::make_shared<FakePlaylistManager>();
    manager->setUniformSegments(10, 10000, 1000000);
    manager->fastErrors = {kFastError};
    manager->placeholders = {4, 5};
    // Chosen to tell the two ways of counting apart: segment 9 alone is about a tenth of the
    // playlist, but with both placeholders counted as given up it would be 30 s of 100 s, over the
    // limit.
    manager->tolerance = 0.2f;
    make();
    for (int32_t ts : {0, 1, 2, 3, 6, 7, 8}) markDownloaded(ts);
    fail(9, kFastError);
    ASSERT_EQ(manager->allStatuses.size(), 1u);
    EXPECT_EQ(manager->allStatuses[0].status, kM3U8DownloadCompleteWithinTolerance);
    EXPECT_EQ(manager->allStatuses[0].givenUp, (std::set<int32_t>{9}));
}

TEST_F(PlaylistFixture, RetriesAlternateABackUpAddressWithoutReferer) {
    // With one slot, each pass can ask only for segment 0, so every try in the table is for the
    // same segment.
    manager->configMaxTaskCount = 1;
    manager->maxContinuousErrors = 5;
    manager->options["rw.instance.backup_dnsrecord"] = "cdn.media.test=10.0.0.1,10.0.0.2";
    make();
    struct Attempt {
        // The first try has no parameters at all. Later even tries have them but keep the default
        // address and the Referer, while odd ones take the back-up addresses in turn.
        bool hasParams;
        std::string address;
        bool keepReferer;
    };
    const Attempt attempts[] = {
        {false, "", true}, {true, "10.0.0.1", false}, {true, "", true}, {true, "10.0.0.2", false}, {true, "", true},
    };
    for (size_t i = 0; i < std::size(attempts); ++i) {
        SCOPED_TRACE(i);
        manager->clearPlaylistRecords();
        pass();
        ASSERT_EQ(manager->tsCreates.size(), 1u);
        const auto& call = manager->tsCreates[0];
        EXPECT_EQ(call.tsNo, 0);
        ASSERT_EQ(call.params != nullptr, attempts[i].hasParams);
        if (call.params) {
            EXPECT_EQ(call.params->preResolvedAddress, attempts[i].address);
            EXPECT_EQ(call.params->keepReferer, attempts[i].keepReferer);
            EXPECT_TRUE(call.params->headers.empty());
        }
        FakeTaskPtr task = fail(0, kSlowError);
        EXPECT_EQ(manager->stops.size(), 1u);
        EXPECT_TRUE(manager->tasks.empty());
        // Four failures only raise the count; the fifth reaches the limit of 5 and is reported as
        // the segment's final error.
        EXPECT_EQ(manager->tsErrors.empty(), i + 1 < std::size(attempts));
    }
    ASSERT_EQ(manager->tsErrors.size(), 1u);
    EXPECT_EQ(manager->tsErrors[0].tsNo, 0);
    EXPECT_EQ(manager->tsErrors[0].error, kSlowError);
    EXPECT_EQ(manager->tsErrors[0].urlIndex, "key_contents/0");
    EXPECT_EQ(manager->tsErrors[0].originUrl, "http://cdn.media.test/seg0.ts");
    EXPECT_TRUE(scheduler->isTsDownloadError(0));
}

TEST_F(PlaylistFixture, FastErrorsGiveUpAtOnceAndNoNetworkErrorsNeverCount) {
    make();
    // This error leaves no trace in the counts, so it cannot use up the segment's tries.
    fail(2, 10106);
    EXPECT_TRUE(scheduler->tsErrorCounts().empty());
    EXPECT_TRUE(manager->tsErrors.empty());
    // Given up on its first counted failure, though the limit on continuous errors is 3.
    fail(2, kFastError);
    EXPECT_EQ(manager->tsErrors.size(), 1u);
    EXPECT_TRUE(scheduler->isTsDownloadError(2));
}

TEST_F(PlaylistFixture, ReopeningAGivenUpSegmentMakesItEligibleAgain) {
    make();
    manager->openingTsNo = 4;
    fail(4, kFastError);
    pass(DLEventHlsOpen, 7);  // not given up: nothing changes
    EXPECT_TRUE(scheduler->isTsDownloadError(4));
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 5);

    // The failed segment's new task needs a free slot, so leftover tasks are dropped before the
    // reopening event.
    manager->tasks.clear();
    manager->clearPlaylistRecords();
    pass(DLEventHlsOpen, 4);
    EXPECT_FALSE(scheduler->isTsDownloadError(4));
    // The count goes back to 0 but its entry stays. That is why the next request carries
    // parameters, while a segment that has never failed gets none.
    EXPECT_EQ(scheduler->tsErrorCounts().at(4), 0);
    EXPECT_EQ(manager->createdTsNos().front(), 4);
    // A count of 0 is an even try: defaults, Referer kept.
    ASSERT_NE(manager->tsCreates[0].params, nullptr);
    EXPECT_TRUE(manager->tsCreates[0].params->keepReferer);

    fail(6, kFastError);
    // Switching the source forgets all failures at once, both the given-up segments and the
    // counts, while reopening clears just the segment being opened.
    pass(DLEventSwitchSourceSucceeded);
    EXPECT_TRUE(scheduler->downloadErrorTsNos().empty());
    EXPECT_TRUE(scheduler->tsErrorCounts().empty());
}

TEST_F(PlaylistFixture, ErasedSegmentIsNeededAgain) {
    make();
    markDownloaded(0);
    manager->complete.erase(0);
    // Zeroed after the download was settled, so that only the update caused by the erase is
    // counted.
    manager->downloadedUpdates = 0;
    // While paused, the event only settles state, and no new task for segment 0 gets in the way of
    // the checks.
    manager->paused = true;
    pass(DLEventTsErased, 0);
    EXPECT_FALSE(scheduler->isTsDownloaded(0));
    EXPECT_EQ(manager->downloadedUpdates, 1);
    EXPECT_EQ(scheduler->findNextNeedDownloadTs(), 0);
}

TEST_F(PlaylistFixture, ConcurrencyErrorAfterARunOfTheSameError) {
    struct Case {
        const char* name;
        int32_t maxTasks;
        std::vector<int32_t> errors;  // one a segment, from 7 on
        // Running totals, not reports per error: {0, 0, 0, 1} means that the fourth failure
        // brought the first report.
        std::vector<int32_t> reportsAfterEach;
    };
    const Case cases[] = {
        {"fourth of the same", 4, {501, 501, 501, 501}, {0, 0, 0, 1}},
        {"another error restarts the run", 4, {501, 501, 502, 502, 502, 502}, {0, 0, 0, 0, 0, 1}},
        {"one task never", 1, {501, 501, 501, 501, 501}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_shared<FakePlaylistManager>();
        // Enough segments that a short run never covers all the missing ones, which would cause a
        // report on its own.
        manager->setUniformSegments(40, 10000, 1000000);
        manager->configMaxTaskCount = c.maxTasks;
        manager->maxContinuousErrors = -1;  // every error is final
        make();
        for (size_t i = 0; i < c.errors.size(); ++i) {
            // Each failure hits another segment, so the run is counted across segments. In the
            // second case the first 502 starts again at 1, and the fourth 502 makes the report.
            fail(7 + static_cast<int32_t>(i), c.errors[i]);
            EXPECT_EQ(manager->concurrenceErrors, c.reportsAfterEach[i]) << "after segment " << 7 + i;
        }
    }
}

TEST_F(PlaylistFixture, ConcurrencyErrorWhenTheRunCoversEveryMissingSegment) {
    manager->configMaxTaskCount = 4;
    manager->maxContinuousErrors = -1;
    make();
    // Leaves just 8 and 9 missing, so a run of two covers all that is left and is reported before
    // it reaches four.
    for (int32_t ts = 0; ts < 8; ++ts) markDownloaded(ts);
    fail(8, 501);
    EXPECT_EQ(manager->concurrenceErrors, 0);
    fail(9, 501);
    EXPECT_EQ(manager->concurrenceErrors, 1);
}

TEST_F(PlaylistFixture, FinishedSegmentEndsTheErrorRun) {
    manager->configMaxTaskCount = 4;
    manager->maxContinuousErrors = -1;
    manager->setUniformSegments(40, 10000, 1000000);
    make();
    fail(7, 501);
    fail(8, 501);
    fail(9, 501);
    // The finished segment sets the run back to nothing, so the fourth 501 below counts as the
    // first of a new run.
    markDownloaded(0);
    fail(10, 501);
    EXPECT_EQ(manager->concurrenceErrors, 0);
}

TEST_F(PlaylistFixture, PreciseFlowControlPausesWithEnoughMediaAndResumesWhenBuffering) {
    manager->preciseFlowControl = true;
    manager->flowMaxMs = 25000;
    manager->flowMinMs = 5000;
    // In microseconds, unlike the limits above: 30 s are buffered, which is over the 25 s maximum.
    manager->bufferDurationUs = 30000000;
    manager->needBufferMs = 30000;
    make();
    auto own = manager->addSegmentTask(0);
    pass();
    ASSERT_EQ(manager->pauses.size(), 1u);
    EXPECT_EQ(manager->pauses[0].first, kTaskSchedulerMain);
    EXPECT_EQ(manager->pauses[0].second, kDLTaskPauseReasonControl);
    EXPECT_TRUE(own->paused);
    EXPECT_TRUE(scheduler->isPreciseFlowControlPaused());
    EXPECT_TRUE(manager->tsCreates.empty());
    // No byte mark is set for a further check while the tasks are paused.
    EXPECT_EQ(manager->nextChecks, (std::vector<int64_t>{-1}));

    manager->clearPlaylistRecords();
    // The 30 s are still reported as buffered, but a player that is buffering outweighs the limit
    // and the tasks resume.
    manager->buffering = true;
    pass();
    EXPECT_EQ(manager->resumes, (std::vector<TaskSchedulerType>{kTaskSchedulerMain}));
    EXPECT_FALSE(own->paused);
    EXPECT_FALSE(scheduler->isPreciseFlowControlPaused());
    // The resumed task of segment 0 keeps its slot, which leaves two of the three for new ones.
    EXPECT_EQ(manager->createdTsNos(), (Ts{1, 2}));
}

TEST_F(PlaylistFixture, PlayableDurationCountsSegmentsAheadOfTheReader) {
    // Reader half way through segment 2 (10 s, 1 MB); 3 and 4 downloaded;
    // 400 KB of segment 5 cached.
    make();
    manager->openingTsNo = 2;
    manager->readPosition = 500000;
    manager->bufferDurationUs = 1000000;
    // Segment 5 has 1 MB for 10 s, or 100 bytes a millisecond, so 400 KB are 4 s. When 3 s are
    // lacking, the next check is due after 300000 bytes.
    manager->filledBytes[5] = 400000;
    struct Case {
        int64_t maxMs;
        int64_t minMs;
        int32_t state;
        int64_t nextCheck;
    };
    // filled = 1 s buffered + 20 s of 3 and 4 + 5 s rest of 2 + 4 s of 5 = 30 s
    const Case cases[] = {
        {30000, 0, M3U8DLScheduler::kPlayableEnough, -1},
        {33000, 0, M3U8DLScheduler::kPlayableBetween, 100 * 3000},
        {33000, 31000, M3U8DLScheduler::kPlayableTooLittle, 100 * 3000},
        {40000, 0, M3U8DLScheduler::kPlayableBetween, 600000},  // more than 5's rest: to its end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxMs);
        int64_t nextCheck = -1;
        EXPECT_EQ(scheduler->checkPlayableDurationState(c.maxMs, c.minMs, 5, nextCheck), c.state);
        EXPECT_EQ(nextCheck, c.nextCheck);
    }
}

TEST_F(PlaylistFixture, PlayableDurationOfSegmentsWithHugeSizes) {
    // A segment's size is what its server or playlist announced: products of
    // sizes near INT64_MAX and durations must not wrap.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    manager->segments[0] = {10000, kMax};
    manager->segments[1] = {10000, kMax};
    make();
    manager->openingTsNo = 0;
    manager->bufferDurationUs = 0;
    // 542 ms is this share of the size times 10000 ms, rounded down. The product is about 5e21,
    // far beyond 64 bits.
    manager->filledBytes[1] = 500000000000000000;
    struct Case {
        // -1, the unknown position, gives the same result as 0: the whole of the reader's segment
        // counts as still to be played.
        int64_t readPosition;
        int64_t maxMs;
        int32_t state;
        int64_t nextCheck;
    };
    // filled = the rest of segment 0 (all 10 s of it) + 542 ms of segment 1
    const Case cases[] = {
        {0, 100000, M3U8DLScheduler::kPlayableBetween, kMax - 500000000000000000},
        {-1, 100000, M3U8DLScheduler::kPlayableBetween, kMax - 500000000000000000},
        {0, 10542, M3U8DLScheduler::kPlayableEnough, -1},
        {0, 10000, M3U8DLScheduler::kPlayableEnough, -1},
        // 1 s left: the bytes of 1 s at the segment's byte rate
        {0, 11542, M3U8DLScheduler::kPlayableBetween, kMax / 10000 * 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxMs);
        manager->readPosition = c.readPosition;
        int64_t nextCheck = -1;
        EXPECT_EQ(scheduler->checkPlayableDurationState(c.maxMs, 0, 1, nextCheck), c.state);
        EXPECT_EQ(nextCheck, c.nextCheck);
    }
}

TEST_F(PlaylistFixture, ZeroLengthSegmentDoesNotBreakPreciseFlowControl) {
    // EXTINF:0 on the segment being read, 1 ms short of the limit, nothing of
    // it cached beyond the reader: the byte rate is unknown, so the check
    // comes again at the segment's end.
    manager->segments[0] = {0, 500000};
    manager->preciseFlowControl = true;
    manager->flowMaxMs = 25000;
    manager->flowMinMs = 5000;
    // 24999 ms, one below the maximum, so a next check has to be worked out from a segment whose
    // duration is 0.
    manager->bufferDurationUs = 24999000;
    make();
    pass(DLEventPreciseFlowControl);
    EXPECT_EQ(manager->nextChecks, (std::vector<int64_t>{500000}));
    EXPECT_TRUE(manager->tsCreates.empty());
}

TEST_F(PlaylistFixture, TasksBehindOrBeyondTheWindowAreStopped) {
    manager->configMaxTaskCount = 1;
    make();
    manager->openingTsNo = 5;
    manager->playMs = 50000;
    auto behind = manager->addSegmentTask(1);
    auto beyond = manager->addSegmentTask(9);
    pass();
    ASSERT_EQ(manager->stops.size(), 2u);
    EXPECT_EQ(manager->stops[0].task, behind);
    // Segment 9 is stopped because the window ends before it; its task would otherwise hold the
    // only slot while the reader waits for 5.
    EXPECT_EQ(manager->stops[1].task, beyond);
    EXPECT_FALSE(manager->stops[0].reuse);
    EXPECT_EQ(manager->createdTsNos(), (Ts{5}));

    // Well ahead of play, ordinary events leave tasks alone.
    manager->clearPlaylistRecords();
    manager->tasks.clear();
    markDownloaded(5);
    markDownloaded(6);
    // Segments 5 and 6 are in and play is at 50 s, so 20 s lie ahead and the stray task does no
    // harm yet.
    behind = manager->addSegmentTask(1);
    manager->clearPlaylistRecords();
    pass();
    EXPECT_TRUE(manager->stops.empty());
    // Opening a segment does stop tasks outside the window, even with media ahead.
    pass(DLEventHlsOpenTs);
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].task, behind);
}

TEST_F(PlaylistFixture, SubSchedulerTaskOfANeededSegmentIsAdopted) {
    manager->needBufferMs = 30000;
    make();
    auto sub = manager->addSegmentTask(0, kTaskSchedulerSub);
    sub->paused = true;
    pass();
    // The task is taken over and resumed rather than joined by a second one, so the segment is not
    // fetched twice.
    EXPECT_EQ(sub->schedulerType, kTaskSchedulerMain);
    EXPECT_FALSE(sub->paused);
    // The adopted task counts against the main scheduler's three slots, so only two more are
    // created.
    EXPECT_EQ(manager->createdTsNos(), (Ts{1, 2}));
}

TEST_F(PlaylistFixture, BadConnectionIsReplacedForItsSegment) {
    manager->badConnectionAutoKill = true;
    manager->configMaxTaskCount = 1;
    make();
    auto stuck = manager->addSegmentTask(0);
    stuck->connecting = true;
    stuck->connected = false;
    // Still connecting after 20 s. With the only slot taken, the replacement can start only once
    // this task is stopped.
    stuck->connectMs = 20000;
    pass();
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].task, stuck);
    EXPECT_EQ(manager->stops[0].reason, kStopDLTaskReasonBadTask);
    ASSERT_EQ(manager->tsCreates.size(), 1u);
    EXPECT_EQ(manager->tsCreates[0].tsNo, 0);
    // Replacing a bad connection is not counted as a failure of the segment, so the new request
    // uses the defaults.
    EXPECT_EQ(manager->tsCreates[0].params, nullptr);
}

TEST_F(PlaylistFixture, MaxTaskCountFollowsTheConfiguration) {
    make();
    EXPECT_EQ(scheduler->getMaxTaskCount(), 3);
    manager->configMaxTaskCount = 5;
    manager->maxContinuousErrors = 7;
    // The scheduler takes up changed limits on its next pass, without being built again.
    pass();
    EXPECT_EQ(scheduler->getMaxTaskCount(), 5);
    EXPECT_EQ(manager->maxTaskCountChanges, (std::vector<int32_t>{5}));
    EXPECT_EQ(scheduler->maxContinuousTaskErrorCount(), 7);
}

TEST_F(PlaylistFixture, FlowControlLimitCapsTheSegmentsCreated) {
    manager->configMaxTaskCount = 10;
    manager->needBufferMs = 100000;
    // The limit is lower than both the needed buffer of 100 s and what ten slots could take, so it
    // alone decides.
    manager->flowMaxMs = 30000;
    make();
    pass();
    // play 0 + 30 s lies in segment 3.
    EXPECT_EQ(manager->createdTsNos(), (Ts{0, 1, 2, 3}));

    manager->tasks.clear();
    manager->clearPlaylistRecords();
    // 0 is a real limit: the window ends at the play position in segment 0, which is already
    // downloaded, so nothing is left to create.
    manager->flowMaxMs = 0;
    markDownloaded(0);
    manager->clearPlaylistRecords();
    pass();
    EXPECT_TRUE(manager->createdTsNos().empty());
}

TEST_F(PlaylistFixture, CacheControlSegmentCountsFromTheReader) {
    make();
    manager->readPosition = 250000;  // 2.5 s into segment 2
    manager->bufferDurationUs = 5000000;
    // Without a segment being read, the answer is the first segment, whatever the target.
    EXPECT_EQ(scheduler->getCacheControlTsNo(-1, 30000), 0);
    // 25 s past the buffer: 7.5 s rest of 2, then 3 and 4 (27.5 s).
    EXPECT_EQ(scheduler->getCacheControlTsNo(2, 30000), 4);
    // The target equals the 5 s buffered, so the point is the reader's own position.
    EXPECT_EQ(scheduler->getCacheControlTsNo(2, 5000), 2);
    // The point lies 4 s behind the reader, who has read only 2.5 s of segment 2, so it falls in
    // segment 1.
    EXPECT_EQ(scheduler->getCacheControlTsNo(2, 1000), 1);  // more than read of 2 behind
    // A target past the end of the playlist stops at the last segment.
    EXPECT_EQ(scheduler->getCacheControlTsNo(8, 600000), 9);
}

TEST_F(PlaylistFixture, HandlerCreatesForTheSubSchedulerOrReportsDownloaded) {
    make();
    EXPECT_TRUE(scheduler->handleCreateTask(4, kTaskSchedulerSub));
    EXPECT_EQ(manager->createdTsNos(kTaskSchedulerSub), (Ts{4}));
    EXPECT_EQ(manager->keyAsked, (Ts{4}));
    // For the sub-scheduler only the key is asked for; a main task asks for the initialization
    // section too.
    EXPECT_TRUE(manager->initSectionAsked.empty());
    EXPECT_TRUE(scheduler->isTsDownloading(4));

    manager->complete.insert(6);
    // The cache is looked at before a task is created. A segment found there is recorded as
    // downloaded and reported, and the caller gets false.
    EXPECT_FALSE(scheduler->handleCreateTask(6, kTaskSchedulerSub));
    EXPECT_TRUE(scheduler->isTsDownloaded(6));
    EXPECT_EQ(manager->downloadedEver, (Ts{6}));
    EXPECT_EQ(manager->downloadedUpdates, 1);
    EXPECT_EQ(manager->createdTsNos(kTaskSchedulerSub), (Ts{4}));
}

TEST_F(PlaylistFixture, FilledTimeIsTheNextNeededSegmentAheadOfPlay) {
    make();
    manager->playMs = 12000;
    markDownloaded(0);
    markDownloaded(1);
    markDownloaded(2);
    // Segment 3 is the next one needed and starts at 30 s; play is at 12 s, which leaves 18 s.
    EXPECT_EQ(scheduler->getFilledTimeMs(), 18000);
}

}  // namespace
}  // namespace velora
