#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"

namespace velora {
namespace {

using schedtest::CreateCall;
using schedtest::FakeManager;
using schedtest::FakeTask;
using schedtest::FakeTaskPtr;
using Range = std::pair<int64_t, int64_t>;

std::vector<Range> createdRanges(const FakeManager& m) {
    std::vector<Range> out;
    for (const auto& c : m.creates) out.emplace_back(c.start, c.end);
    return out;
}

std::vector<Range> toRanges(const DLHoleList& holes) {
    std::vector<Range> out;
    for (const auto& h : holes) out.emplace_back(h->first(), h->last());
    return out;
}

struct ProgressiveFixture : ::testing::Test {
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<NormalDLScheduler> scheduler;
    NormalDLScheduler& make() {
        scheduler = std::make_shared<NormalDLScheduler>(manager, manager);
        return *scheduler;
    }
    void pass(DLEventType event = DLEventTriggerSchedule) { scheduler->onDLEvent(event, nullptr, 0); }
    bool stopped(const DLTaskPtr& task) const {
        for (const auto& s : manager->stops) {
            if (s.task == task) return true;
        }
        return false;
    }
};

TEST_F(ProgressiveFixture, SegmentSizesFollowRangeAndCount) {
    struct Case {
        int32_t count;
        int64_t target;  // planned range length
        int64_t configured;
        int64_t size;
    };
    const Case cases[] = {
        {5, 2000000, 0, 400000},
        {5, 2000000, 262144, 262144},
        {4, 100000, 0, 65536},
        {3, 1000000, 0, 333334},
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->configMaxTaskCount = c.count;
        manager->detectMaxTaskCount = c.count;
        manager->targetDownloadSize = c.target;
        manager->configSegmentSize = c.configured;
        make();
        EXPECT_EQ(scheduler->segmentSizeForRange(c.target), c.size);
        pass();
        ASSERT_FALSE(manager->creates.empty());
        EXPECT_EQ(manager->creates[0].start, 0);
        EXPECT_EQ(manager->creates[0].end, c.size - 1) << c.count << " " << c.target;
        for (size_t i = 1; i < manager->creates.size(); ++i) {
            EXPECT_EQ(manager->creates[i].start, manager->creates[i - 1].end + 1);
        }
    }
    // Five tasks of 400,000 bytes cover exactly the 2,000,000-byte range.
    manager = std::make_shared<FakeManager>();
    manager->targetDownloadSize = 2000000;
    make();
    pass();
    EXPECT_EQ(
        createdRanges(*manager),
        (std::vector<Range>{{0, 399999}, {400000, 799999}, {800000, 1199999}, {1200000, 1599999}, {1600000, 1999999}}));
}

TEST_F(ProgressiveFixture, RangeEndWhileStreamInfoIsUnknown) {
    manager->streamInfoParsed = false;
    manager->readPosition = -1;
    make();
    ASSERT_EQ(scheduler->getMaxTaskCount(), 5);
    EXPECT_EQ(scheduler->findRangeEndPosition(0, 0, 0, manager->contentLength), 327679);
    EXPECT_EQ(scheduler->unknownInfoRangeEnd(), 327679);
    EXPECT_EQ(scheduler->findRangeEndPosition(0, 2000000, 0, manager->contentLength), 2327679);
    EXPECT_EQ(scheduler->unknownInfoRangeEnd(), 327679);
}

TEST_F(ProgressiveFixture, RangeEndNearTheInt64LimitDoesNotWrap) {
    manager->targetDownloadSize = INT64_MAX;
    manager->contentLength = 0;
    make();
    EXPECT_EQ(scheduler->findRangeEndPosition(0, INT64_MAX - 10, 0, 0), INT64_MAX - 1);
}

// The reader has consumed every downloaded byte and waits at the first
// missing one; no task is running. Whatever the byte <-> time mapping answers,
// the planned range must reach that byte while the file has bytes left, or no
// task is created and the reader waits for ever.
TEST_F(ProgressiveFixture, ReaderAtTheDownloadEdgeAlwaysGetsATask) {
    struct Case {
        const char* name;
        int64_t needMs;
        int64_t bytesPerMs;
        int64_t indexIntervalMs;
        int64_t length;
        int64_t nextFill;
        int64_t playMs;
        int64_t rangeEnd;
        bool plansTask;
    };
    // Five tasks of 65,536 bytes reach 327,680 bytes past the reader.
    const Case cases[] = {
        {"no buffer goal, coarse index", -1, 100, 2000, 100000000, 1050000, 10500, 1377679, true},
        {"no buffer goal, end one byte short", -1, 100, 0, 100000000, 100001, 1000, 427680, true},
        {"buffer goal 0", 0, 100, 2000, 100000000, 1050000, 10500, 1377679, true},
        {"goal shorter than the index spacing", 1000, 100, 2000, 100000000, 1050000, 10500, 1377679, true},
        {"play past the fill time", -1, 100, 0, 100000000, 100050, 1100, 427729, true},
        {"reach capped at the last byte", -1, 100, 2000, 1100000, 1050000, 10500, 1099999, true},
        {"unknown length", -1, 100, 2000, 0, 1050000, 10500, 1377679, true},
        {"unknown duration", -1, 0, 0, 100000000, 1050000, 0, 1377679, true},
        // Unchanged: a time-based end at or past the reader, and the end of the file.
        {"end exactly at the reader", -1, 100, 0, 100000000, 100000, 1000, 100000, true},
        {"buffer goal reaches past the reader", 30000, 100, 2000, 100000000, 1050000, 10500, 4000000, true},
        {"nothing left after the reader", -1, 100, 0, 100000050, 100000050, 1000000, 100000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_shared<FakeManager>();
        manager->needBufferMs = c.needMs;
        manager->bytesPerMs = c.bytesPerMs;
        manager->indexIntervalMs = c.indexIntervalMs;
        manager->contentLength = c.length;
        // A flow-control limit keeps the end-of-file gap filling out of the way.
        manager->flowMaxMs = c.plansTask ? -1 : 60000;
        manager->addCached(0, c.nextFill - 1);
        manager->readPosition = c.nextFill;
        manager->playMs = c.playMs;
        make();
        ASSERT_EQ(scheduler->getMaxTaskCount(), 5);
        int64_t fillMs = manager->getTimePositionMsByBytePosition(c.nextFill);
        EXPECT_EQ(scheduler->findRangeEndPosition(c.playMs, c.nextFill, fillMs, c.length), c.rangeEnd);
        pass();
        if (!c.plansTask) {
            EXPECT_TRUE(manager->creates.empty());
            continue;
        }
        EXPECT_FALSE(manager->creates.empty()) << "the reader would wait for ever";
        if (manager->creates.empty()) continue;
        EXPECT_EQ(manager->creates[0].start, c.nextFill);
        EXPECT_GE(manager->creates[0].end, c.nextFill);
    }
}

// The sample table maps time to byte positions; a damaged one may answer
// INT64_MAX, and the plan must still stay within the file.
TEST_F(ProgressiveFixture, RangeEndAtTheInt64LimitFromTheSampleTable) {
    manager->bytePositionOfAnyTime = INT64_MAX;
    make();
    pass(DLEventStreamInfoParsed);
    ASSERT_FALSE(manager->creates.empty());
    EXPECT_EQ(manager->creates[0].start, 0);
    for (const auto& c : manager->creates) {
        EXPECT_LE(c.start, c.end);
        EXPECT_LT(c.end, manager->contentLength);
    }
}

TEST_F(ProgressiveFixture, SingleTaskWithUnknownLengthGetsAnOpenEnd) {
    manager->configMaxTaskCount = 1;
    manager->contentLength = 0;
    manager->readPosition = 5000;
    make();
    pass();
    EXPECT_EQ(createdRanges(*manager), (std::vector<Range>{{5000, -1}}));
}

TEST_F(ProgressiveFixture, GapsBeforeTheReaderAreFilledOnceTheRestIsCached) {
    for (int32_t count : {5, 1}) {
        manager = std::make_shared<FakeManager>();
        manager->configMaxTaskCount = count;
        manager->contentLength = 10000000;
        manager->addCached(3000000, 9999999);
        manager->readPosition = 5000000;
        make();
        pass();
        if (count == 5) {
            EXPECT_EQ(createdRanges(*manager),
                      (std::vector<Range>{{0, 1048575}, {1048576, 2097151}, {2097152, 2999999}}));
        } else {
            EXPECT_EQ(createdRanges(*manager), (std::vector<Range>{{0, 2999999}}));
        }
    }
    // A flow-control limit keeps the gaps for later.
    manager = std::make_shared<FakeManager>();
    manager->contentLength = 10000000;
    manager->addCached(3000000, 9999999);
    manager->readPosition = 5000000;
    manager->flowMaxMs = 60000;
    make();
    pass();
    EXPECT_TRUE(manager->creates.empty());
}

TEST_F(ProgressiveFixture, RescheduleThresholdOfFilledTime) {
    struct Case {
        DLEventType event;
        int64_t playMs;  // filled = 15,000 - play
        bool stops;
    };
    const Case cases[] = {
        {DLEventTriggerSchedule, 10000, true},                              // exactly 5,000 ms filled
        {DLEventTriggerSchedule, 9999, false},                              // 5,001 ms
        {DLEventTaskNormalHeader, 9999, false}, {DLEventSeek, 9999, true},  // a seek reschedules whatever is filled
        {DLEventUnexpectedSeek, 0, true},       {DLEventStreamInfoParsed, 0, true},
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->readPosition = 1000000;
        manager->addCached(1000000, 1499999);
        manager->playMs = c.playMs;
        make();
        auto behind = manager->addTask(0, 999999);
        behind->current = 100;
        behind->processing = 100;
        pass(c.event);
        EXPECT_EQ(stopped(behind), c.stops) << c.event << " " << c.playMs;
        if (c.stops) {
            EXPECT_TRUE(manager->stops[0].reuse);
        }
    }
}

TEST_F(ProgressiveFixture, ToleranceAndUnexpectedSeekKeepTasks) {
    manager->readPosition = 1000000;
    manager->streamInfoParsed = true;
    make();
    auto near = manager->addTask(900000, 999999);
    near->current = 950000;
    near->processing = 950000;
    near->tolerance = 60000;  // within its tolerance behind the reader
    auto far = manager->addTask(0, 899999);
    far->current = 500000;
    far->processing = 500000;
    far->readMs = 100;
    far->predictReconnectUs = 400000;
    manager->maxKeepTaskUs = 1000000;
    manager->unexpectedSeekCount = 2;
    pass(DLEventUnexpectedSeek);
    EXPECT_FALSE(stopped(near));
    EXPECT_FALSE(stopped(far));
    ASSERT_FALSE(manager->triggers.empty());
    EXPECT_EQ(manager->triggers.back(), 300000);
    // A normal seek never keeps a task.
    pass(DLEventSeek);
    EXPECT_TRUE(stopped(far));
}

TEST_F(ProgressiveFixture, CountFallingToOneStopsEveryTask) {
    make();
    pass();
    ASSERT_EQ(manager->tasks.size(), 5u);
    manager->detectMaxTaskCount = 1;
    manager->clearRecords();
    pass();
    EXPECT_EQ(scheduler->getMaxTaskCount(), 1);
    EXPECT_EQ(manager->stopAllCount, 1);
    EXPECT_EQ(manager->maxTaskCountChanges.back(), 1);
}

TEST_F(ProgressiveFixture, CountRisingFromOneGivesTheTaskASoftEnd) {
    struct Case {
        int64_t length;
        bool t3;
        int64_t softEnd;
    };
    const Case cases[] = {
        {100000000, false, 11600000},  // 10,000,000 + (0.2 s + 3 s) x 500,000 B/s
        {11000000, false, 10999999},   // capped at the last byte
        {100000000, true, 14000002},   // two segments of 2,000,001 bytes are more
        {0, false, 11600000},          // unknown length: no cap, and never reopened to -1
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->contentLength = c.length;
        manager->t3Happened = c.t3;
        manager->streamInfoParsed = false;
        manager->readPosition = 10000000;
        make();
        ASSERT_TRUE(scheduler->isWaitingInfoForAdjustMaxTaskCount());
        ASSERT_EQ(scheduler->getMaxTaskCount(), 1);
        auto task = manager->addTask(10000000, -1);
        task->connectMs = 200;
        task->speedByWindow[3000] = 500000;
        manager->streamInfoParsed = true;
        pass(DLEventStreamInfoParsed);
        EXPECT_EQ(scheduler->getMaxTaskCount(), 5);
        EXPECT_EQ(task->softEnd, c.softEnd) << c.length << " " << c.t3;
    }
}

TEST_F(ProgressiveFixture, SmallShortOrNoKeepAliveForcesOneTask) {
    struct Case {
        bool keepAlive;
        int64_t length;
        int64_t durationMs;
        int32_t count;
    };
    const Case cases[] = {
        {true, 100000000, 600000, 5},
        {false, 100000000, 600000, 1},
        {true, 1000, 600000, 1},
        {true, 100000000, 10, 1},
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->keepAlive = c.keepAlive;
        manager->contentLength = c.length;
        manager->durationMs = c.durationMs;
        manager->multiTaskSizeThreshold = 5000;
        manager->multiTaskDurationThreshold = 1000;
        make();
        EXPECT_EQ(scheduler->getMaxTaskCount(), c.count);
        pass();
        EXPECT_EQ(scheduler->getMaxTaskCount(), c.count);
    }
    // A playlist URL always gets one task.
    manager = std::make_shared<FakeManager>();
    manager->url = "http://media.test/list.m3u8";
    make();
    EXPECT_TRUE(scheduler->isForceOneTask());
}

TEST_F(ProgressiveFixture, ConfiguredCountBelowOneStillLeavesOneSlot) {
    manager->configMaxTaskCount = 0;
    manager->detectMaxTaskCount = 0;
    make();
    pass();
    EXPECT_EQ(scheduler->getMaxTaskCount(), 1);
    EXPECT_EQ(manager->tasks.size(), 1u);
}

TEST_F(ProgressiveFixture, ServerWithoutRangesWhenRangelessRequestsAreForbidden) {
    make();
    pass();
    manager->allowNoRangeRequest = false;
    manager->schedulePausedByError = true;  // the manager stops scheduling on the error
    pass(DLEventNotSupportRangeRquest);
    EXPECT_EQ(manager->stopAllCount, 1);
    EXPECT_EQ(manager->errors, (std::vector<int32_t>{velora::status::kDLErrorNoRangeForbidden}));
    EXPECT_EQ(scheduler->getMaxTaskCount(), 5);
    EXPECT_FALSE(scheduler->isForceOneTask());
}

TEST_F(ProgressiveFixture, ServerWithoutRangesKeepsAWholeFileTask) {
    struct Case {
        int32_t count;
        int64_t taskStart;
        bool stopsAll;
    };
    const Case cases[] = {{1, 0, false}, {1, -1, false}, {1, 5000, true}, {5, 0, true}};
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->configMaxTaskCount = c.count;
        make();
        auto task = manager->addTask(c.taskStart, -1);
        manager->rangeDetectResult = 0;
        pass(DLEventNotSupportRangeRquest);
        EXPECT_EQ(manager->stopAllCount, c.stopsAll ? 1 : 0) << c.count << " " << c.taskStart;
        EXPECT_EQ(scheduler->getMaxTaskCount(), 1);
        EXPECT_TRUE(scheduler->isForceOneTask());
        if (!c.stopsAll) {
            EXPECT_TRUE(manager->creates.empty());
        } else {
            // The one task that follows asks for the file without a range.
            EXPECT_EQ(createdRanges(*manager), (std::vector<Range>{{-1, -1}}));
        }
        pass();
        EXPECT_EQ(scheduler->getMaxTaskCount(), 1);
    }
}

TEST_F(ProgressiveFixture, PreciseFlowControlPausesAndResumes) {
    manager->preciseFlowControl = true;
    manager->flowMaxMs = 30000;
    manager->flowMinMs = 10000;
    make();

    manager->bufferDurationUs = 30000000;  // at the maximum
    pass();
    EXPECT_TRUE(manager->creates.empty());
    ASSERT_EQ(manager->pauses.size(), 1u);
    EXPECT_EQ(manager->pauses[0].first, kTaskSchedulerMain);
    EXPECT_EQ(manager->pauses[0].second, kDLTaskPauseReasonControl);
    EXPECT_EQ(manager->nextChecks.back(), -1);

    manager->bufferDurationUs = 20000000;  // between the limits: still nothing new
    pass();
    EXPECT_TRUE(manager->creates.empty());
    EXPECT_TRUE(manager->resumes.empty());

    manager->bufferDurationUs = 9000000;  // below both
    pass();
    EXPECT_EQ(manager->resumes, (std::vector<TaskSchedulerType>{kTaskSchedulerMain}));
    EXPECT_EQ(manager->nextChecks.back(), 3000000);
    EXPECT_FALSE(manager->creates.empty());

    // Buffering resumes whatever is buffered.
    manager->bufferDurationUs = 40000000;
    pass(DLEventPreciseFlowControl);
    EXPECT_EQ(manager->pauses.size(), 2u);
    manager->buffering = true;
    pass(DLEventPreciseFlowControl);
    EXPECT_EQ(manager->resumes.size(), 2u);

    // Flow control turned off clears a pause.
    manager->buffering = false;
    pass(DLEventPreciseFlowControl);
    manager->preciseFlowControl = false;
    pass();
    EXPECT_EQ(manager->resumes.size(), 3u);
    EXPECT_FALSE(scheduler->isPreciseFlowControlPaused());
}

TEST_F(ProgressiveFixture, PreciseFlowControlEventPlansNothing) {
    manager->preciseFlowControl = true;
    manager->flowMaxMs = 30000;
    manager->flowMinMs = 10000;
    manager->bufferDurationUs = 5000000;
    make();
    pass(DLEventPreciseFlowControl);
    EXPECT_TRUE(manager->creates.empty());
    EXPECT_FALSE(manager->nextChecks.empty());
}

TEST_F(ProgressiveFixture, TaskHolesSubtractRunningTasks) {
    struct TaskSpec {
        int64_t from;
        int64_t end;
    };
    struct Case {
        const char* name;
        std::vector<TaskSpec> tasks;
        std::vector<Range> holes;
        std::vector<Range> expected;
    };
    const std::vector<Case> cases = {
        {"no task", {}, {{0, 1000}}, {{0, 1000}}},
        {"covering task", {{0, 2000}}, {{0, 1000}}, {}},
        {"two inside", {{200, 299}, {600, 699}}, {{0, 1000}}, {{0, 199}, {300, 599}, {700, 1000}}},
        {"open-ended task", {{500, -1}}, {{0, 1000}, {3000, 4000}}, {{0, 499}}},
        {"open-ended before the hole", {{0, -1}}, {{100, 200}}, {}},
        {"nested task", {{0, 800}, {100, 300}}, {{0, 1000}}, {{801, 1000}}},
        {"task after the hole", {{2000, 3000}}, {{0, 1000}}, {{0, 1000}}},
        {"task before the hole", {{0, 99}}, {{100, 200}}, {{100, 200}}},
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        make();
        for (const auto& t : c.tasks) manager->addTask(t.from, t.end);
        DLHoleList in;
        for (const auto& h : c.holes) in.push_back(makeDLHole(h.first, h.second));
        DLHoleList out;
        scheduler->findTaskHolesInRange(in, out, kTaskSchedulerNone);
        EXPECT_EQ(toRanges(out), c.expected) << c.name;
    }
}

TEST_F(ProgressiveFixture, OpenEndedTaskIsNotPlannedTwice) {
    manager->readPosition = 0;
    make();
    auto open = manager->addTask(0, -1);
    open->current = 10;
    open->processing = 10;
    manager->addCached(0, 9);
    pass();
    for (const auto& c : manager->creates) {
        EXPECT_LT(c.start, 10) << "range already fetched by the open-ended task";
    }
}

TEST_F(ProgressiveFixture, SegmentsFromHoles) {
    struct Case {
        int32_t count;
        int64_t size;
        std::vector<Range> holes;
        std::vector<Range> expected;
    };
    const std::vector<Case> cases = {
        {5, 65536, {{10, 10}}, {{10, 10}}},
        {3, 65536, {{0, 199999}, {300000, 499999}}, {{0, 65535}, {65536, 131071}, {131072, 196607}}},
        {9, 100000, {{0, 149999}, {200000, 200009}}, {{0, 99999}, {100000, 149999}, {200000, 200009}}},
        {0, 65536, {{0, 10}}, {}},
        {2, 0, {{0, 10}}, {{0, 10}}},  // a size below 1 takes holes whole
    };
    make();
    for (const auto& c : cases) {
        DLHoleList in;
        for (const auto& h : c.holes) in.push_back(makeDLHole(h.first, h.second));
        DLSegmentList out;
        scheduler->createSegmentsByTaskHoles(c.count, c.size, in, out);
        std::vector<Range> got;
        for (const auto& s : out) got.emplace_back(s->start, s->end);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ProgressiveFixture, SplitsOnlyTasksThatNeedFiveSecondsOrMore) {
    struct Row {
        int64_t speed;
        int64_t end;
        bool splits;
    };
    const Row rows[] = {{100000, 999999, true}, {250000, 999999, false}, {0, 999999, false}, {100000, 131072, false}};
    for (const auto& r : rows) {
        manager = std::make_shared<FakeManager>();
        make();
        auto task = manager->addTask(0, r.end);
        task->speedByWindow[3000] = r.speed;
        bool split = scheduler->segmentOtherTaskIfNeeded(5000000, 0);
        EXPECT_EQ(split, r.splits) << r.speed << " " << r.end;
        if (split) {
            EXPECT_EQ(task->softEnd, 499999);
            EXPECT_TRUE(task->secondSegmenting);
            ASSERT_EQ(manager->creates.size(), 1u);
            EXPECT_EQ(manager->creates[0].start, 500000);
            EXPECT_EQ(manager->creates[0].end, 999999);
            EXPECT_TRUE(manager->creates[0].fromSecondSegment);
            // Already being split: not again.
            EXPECT_FALSE(scheduler->segmentOtherTaskIfNeeded(5000000, 0));
        }
    }
}

TEST_F(ProgressiveFixture, TaskErrorsAreJudged) {
    struct Case {
        const char* name;
        int32_t error;
        int64_t rangeStart;
        int64_t current;
        bool live;
        int32_t maxContinuous;
        std::vector<int32_t> reported;
    };
    const std::vector<Case> cases = {
        {"intercepted at once",
         velora::status::kDLTaskErrorIntercepted,
         0,
         0,
         false,
         3,
         {velora::status::kDLTaskErrorIntercepted}},
        {"flow control", velora::status::kDLTaskErrorCausedByControl, 0, 0, false, 1, {}},
        {"no network", 10106, 0, 0, false, 1, {}},
        {"counted below the limit", 404, 0, 0, false, 3, {}},
        {"at the limit", 404, 0, 0, false, 1, {404}},
        {"rangeless with data", 500, -1, 100, false, 1, {velora::status::kDLTaskErrorNoRangeFailed}},
        {"live reports everything",
         velora::status::kDLTaskErrorCausedByControl,
         0,
         0,
         true,
         3,
         {velora::status::kDLTaskErrorCausedByControl}},
    };
    for (const auto& c : cases) {
        manager = std::make_shared<FakeManager>();
        manager->maxContinuousErrors = c.maxContinuous;
        manager->liveSingleStream = c.live;
        make();
        auto task = manager->addTask(c.rangeStart, -1);
        task->current = c.current;
        task->error = c.error;
        scheduler->onDLEvent(DLEventTaskError, task, 0);
        EXPECT_TRUE(stopped(task)) << c.name;
        EXPECT_EQ(manager->errors, c.reported) << c.name;
    }
    // A fast error is final at once; a URL change absorbs it.
    manager = std::make_shared<FakeManager>();
    manager->fastErrors = {416};
    make();
    auto task = manager->addTask(0, -1);
    task->error = 416;
    scheduler->onDLEvent(DLEventTaskError, task, 0);
    EXPECT_EQ(manager->errors, (std::vector<int32_t>{416}));
    manager->changeUrlOnError = true;
    scheduler->onDLEvent(DLEventTaskError, task, 0);
    EXPECT_EQ(manager->errors.size(), 1u);
    EXPECT_EQ(manager->urlChangeAsked.size(), 2u);
}

TEST_F(ProgressiveFixture, FinishedTaskResetsTheErrorRun) {
    manager->maxContinuousErrors = 2;
    make();
    auto failing = manager->addTask(0, -1);
    failing->error = 500;
    scheduler->onDLEvent(DLEventTaskError, failing, 0);
    EXPECT_EQ(scheduler->continuousTaskErrorCount(), 1);
    manager->fileCacheCompleted = true;
    scheduler->onDLEvent(DLEventTaskFinish, manager->addTask(0, 10), 0);
    EXPECT_EQ(scheduler->continuousTaskErrorCount(), 0);
    scheduler->onDLEvent(DLEventTaskError, failing, 0);
    EXPECT_TRUE(manager->errors.empty());
}

TEST_F(ProgressiveFixture, FailedSecondSegmentGivesItsRangeBack) {
    make();
    auto parent = manager->addTask(0, 999999);
    parent->softEnd = 499999;
    parent->secondSegmenting = true;
    auto child = manager->addTask(500000, 999999);
    child->fromSecondSegment = true;
    child->error = 503;
    scheduler->onDLEvent(DLEventTaskError, child, 0);
    EXPECT_EQ(parent->softEnd, 999999);
    EXPECT_FALSE(parent->secondSegmenting);
    EXPECT_EQ(manager->secondSegmentErrors, (std::vector<int32_t>{503}));
    EXPECT_TRUE(stopped(child));
    EXPECT_EQ(scheduler->taskErrorCount(), 1);
    EXPECT_EQ(scheduler->continuousTaskErrorCount(), 0);
}

TEST_F(ProgressiveFixture, AfterFourFailedSplitsNoMoreSplitting) {
    for (int failedSplits : {0, 3, 4}) {
        manager = std::make_shared<FakeManager>();
        make();
        for (int i = 0; i < failedSplits; ++i) {
            auto parent = manager->addTask(0, 999999);
            parent->softEnd = 499999;
            auto child = manager->addTask(500000, 999999);
            child->fromSecondSegment = true;
            child->error = 500;
            scheduler->onDLEvent(DLEventTaskError, child, 0);
            manager->tasks.clear();
        }
        ASSERT_EQ(scheduler->taskErrorCount(), failedSplits);
        manager->configMaxTaskCount = 2;
        manager->detectMaxTaskCount = 2;
        manager->needBufferMs = 100000;
        manager->readPosition = 1000;
        manager->addCached(0, 999);
        manager->addCached(2000000, 10000000);
        auto slow = manager->addTask(1000, 99999999);
        slow->speedByWindow[3000] = 100000;
        manager->clearRecords();
        pass();
        EXPECT_EQ(slow->secondSegmenting, failedSplits < 4) << failedSplits;
    }
}

TEST_F(ProgressiveFixture, BadTaskIsReplacedFromItsReadPosition) {
    manager->badConnectionAutoKill = true;
    make();
    auto bad = manager->addTask(1000, 500000);
    bad->current = 4000;
    bad->continuousReadMs = 10000;
    bad->readMs = 10000;
    bad->speed = 10;
    bad->remaining = 496000;
    EXPECT_TRUE(scheduler->restartBadDLTaskIfNeeded());
    ASSERT_EQ(manager->stops.size(), 1u);
    EXPECT_EQ(manager->stops[0].reason, kStopDLTaskReasonBadTask);
    EXPECT_EQ(createdRanges(*manager), (std::vector<Range>{{4000, 500000}}));
    // Once media bytes arrived, only with ranges known to work.
    manager->downloadMediaBytes = 10;
    manager->rangeDetectResult = 2;
    EXPECT_FALSE(scheduler->restartBadDLTaskIfNeeded());
}

TEST_F(ProgressiveFixture, SubSchedulerTaskHeaderCutsTheMainTask) {
    make();
    auto main = manager->addTask(0, -1);
    main->current = 1000;
    auto preview = manager->addTask(5000000, 5099999, kTaskSchedulerSub);
    scheduler->dealWithTaskNormalHeader(preview);
    EXPECT_EQ(main->softEnd, 4999999);
}

TEST_F(ProgressiveFixture, LiveSingleStreamRestartsOnNewRetryCount) {
    manager->liveSingleStream = true;
    make();
    manager->readFrameRetryCount = 2;
    pass();
    EXPECT_EQ(createdRanges(*manager), (std::vector<Range>{{0, -1}}));
    pass();
    EXPECT_EQ(manager->creates.size(), 1u);
    manager->buffering = true;
    auto live = manager->tasks.front();
    live->connected = false;
    live->connecting = true;
    live->connectMs = 20000;
    pass();
    EXPECT_EQ(live->forcedError, velora::status::kDLTaskErrorBadTask);
}

TEST_F(ProgressiveFixture, TargetSizeReachedIsReported) {
    manager->targetDownloadSize = 1000;
    manager->downloadMediaBytes = 1000;
    manager->readPosition = 500;
    make();
    pass();
    EXPECT_EQ(manager->targetSizeCompleted, 1);
    EXPECT_TRUE(manager->creates.empty());
}

TEST_F(ProgressiveFixture, PreviewSegmentSkipsCachedAndPreviewTaskBytes) {
    make();
    manager->addCached(0, 99);
    auto preview = manager->addTask(100, 199, kTaskSchedulerSub);
    auto segment = scheduler->findPreviewTaskSegment(0, 499);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->start, 200);
    EXPECT_EQ(segment->end, 499);
    manager->addCached(200, 499);
    EXPECT_EQ(scheduler->findPreviewTaskSegment(0, 499), nullptr);
}

}  // namespace
}  // namespace velora
