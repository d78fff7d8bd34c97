/*
 * Drives the detector with fake tasks and a hand-moved clock, so that connect times, speeds and
 * elapsed time are exact. Many cases sit on both sides of a limit, because the detector's
 * comparisons are strict and an off-by-one would otherwise go unnoticed. A successful
 * findBadDLTask call also lowers the ratio, so the order of calls within a test matters and later
 * expectations build on earlier ones. GoogleTest creates a new fixture for each test, so neither
 * ratio nor history carries over between them.
 */
#include "ostreo/r2/src/download/scheduler/dl_bad_task_detector.h"

#include <gtest/gtest.h>

#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using schedtest::FakeTask;
using schedtest::FakeTaskPtr;

FakeTaskPtr detectorConnectingTask(int64_t connectMs) {
    auto t = std::make_shared<FakeTask>(0, -1);
    t->connected = false;
    t->connecting = true;
    t->connectMs = connectMs;
    return t;
}

// Reuse state 0 makes the task count towards the average connect time.
FakeTaskPtr detectorConnectedTask(int64_t connectMs) {
    auto t = std::make_shared<FakeTask>(0, -1);
    t->connectMs = connectMs;
    t->reusedState = 0;
    return t;
}

// The defaults get past both filters of the speed check: 4000 ms is more than the 3000 ms minimum,
// and 100000000 bytes at 5120 per second would take over five hours. Tests override them to hit
// one filter at a time.
FakeTaskPtr detectorReadingTask(int64_t speed, int64_t readMs = 4000, int64_t remaining = 100000000) {
    auto t = std::make_shared<FakeTask>(0, -1);
    t->continuousReadMs = readMs;
    t->readMs = readMs;
    t->speed = speed;
    t->remaining = remaining;
    return t;
}

struct DetectorFixture : ::testing::Test {
    // The start must be above zero, since the detector takes a stored recovery time of 0 as not
    // set yet.
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>(5000000000);
    DLBadTaskDetector detector{clock};
    void advanceMs(int64_t ms) { clock->advanceUs(ms * 1000); }
};

TEST_F(DetectorFixture, RatioAttenuatesPerBadTaskAndRecoversToOne) {
    auto slow = detectorConnectingTask(5000);
    DLTaskList tasks{detectorConnectedTask(1000), slow};
    EXPECT_EQ(detector.connectTimeLimitMs(1000), 3000);
    EXPECT_EQ(detector.findBadDLTask(tasks), slow);
    EXPECT_FLOAT_EQ(detector.attenuationRatio(), 0.7f);
    // 3 x 1000 ms divided by 0.7 in single precision.
    EXPECT_EQ(detector.connectTimeLimitMs(1000), 4285);

    // Equal to the attenuated limit is still accepted; one millisecond more is not.
    slow->connectMs = 4285;
    EXPECT_EQ(detector.findBadDLTask(tasks), nullptr);
    slow->connectMs = 4286;
    EXPECT_EQ(detector.findBadDLTask(tasks), slow);
    EXPECT_FLOAT_EQ(detector.attenuationRatio(), 0.49f);

    // 0.005 per whole second; the part-second remainder carries over.
    slow->connectMs = 1;
    advanceMs(2500);
    EXPECT_EQ(detector.findBadDLTask(tasks), nullptr);
    EXPECT_NEAR(detector.attenuationRatio(), 0.50f, 1e-5);
    advanceMs(500);
    EXPECT_EQ(detector.findBadDLTask(tasks), nullptr);
    EXPECT_NEAR(detector.attenuationRatio(), 0.505f, 1e-5);
    // 600 s would add 3.0 to the ratio, so this checks the cap at 1.
    advanceMs(600000);
    EXPECT_EQ(detector.findBadDLTask(tasks), nullptr);
    EXPECT_FLOAT_EQ(detector.attenuationRatio(), 1.0f);
}

// One attenuation costs 0.3, and 60 s at 0.005 per second give exactly that back. The second list
// has no connecting task, so the call recovers the ratio without lowering it again.
TEST_F(DetectorFixture, SixtySecondsAfterOneBadTaskTheRatioIsBackToOne) {
    DLTaskList tasks{detectorConnectedTask(1000), detectorConnectingTask(5000)};
    ASSERT_NE(detector.findBadDLTask(tasks), nullptr);
    advanceMs(60000);
    EXPECT_EQ(detector.findBadDLTask({detectorConnectedTask(1000)}), nullptr);
    EXPECT_FLOAT_EQ(detector.attenuationRatio(), 1.0f);
}

TEST_F(DetectorFixture, EmptyListLeavesRatioAndClockAlone) {
    EXPECT_EQ(detector.findBadDLTask({}), nullptr);
    EXPECT_FLOAT_EQ(detector.attenuationRatio(), 1.0f);
}

TEST_F(DetectorFixture, DefaultConnectLimitWithoutSamples) {
    // No connected new connection and no history: the default limit.
    EXPECT_EQ(detector.averageConnectTimeMs({detectorConnectingTask(9000)}), -1);
    // Reaching the 10000 ms default is not enough to be reported, so the ratio is still 1 for the
    // next call.
    EXPECT_EQ(detector.findBadDLTask({detectorConnectingTask(10000)}), nullptr);
    EXPECT_NE(detector.findBadDLTask({detectorConnectingTask(14286)}), nullptr);
}

// The mean of 300 and 500 is 400; counting the reused connection's 50 ms would give 283.
TEST_F(DetectorFixture, ReusedConnectionsDoNotCountForTheAverage) {
    auto reused = detectorConnectedTask(50);
    reused->reusedState = 1;
    EXPECT_EQ(detector.averageConnectTimeMs({reused, detectorConnectedTask(300), detectorConnectedTask(500)}), 400);
}

TEST_F(DetectorFixture, SingleTaskIsJudgedAgainstFiveKiBPerSecondTimesRatio) {
    // With no other task and no history, the fixed limit of 5120 applies, and a speed equal to it
    // passes.
    EXPECT_EQ(detector.findBadDLTask({detectorReadingTask(5120)}), nullptr);
    auto slow = detectorReadingTask(5119);
    EXPECT_EQ(detector.findBadDLTask({slow}), slow);
    // 5120 x 0.7 = 3584 after the attenuation.
    EXPECT_EQ(detector.speedLimit({slow}, slow), 3584);
    EXPECT_EQ(detector.findBadDLTask({detectorReadingTask(3584)}), nullptr);
}

TEST_F(DetectorFixture, TasksAboutToFinishAreNeverSlow) {
    struct Case {
        int64_t speed;
        int64_t remaining;
        int64_t avgConnectMs;
        bool bad;
    };
    const Case cases[] = {
        {1000, 1999, 0, false},                       // 1,999 ms left
        {1000, 2000, 0, true},                        // exactly 2 s is not "within"
        {1000, 5000, 3000, false},                    // below twice the average connect time
        {1000, 6000, 3000, true},  {0, 10, 0, true},  // no speed: judged
    };
    for (const auto& c : cases) {
        // A new detector per case keeps the ratio at 1; otherwise each bad case would lower the
        // limit for the ones after it.
        DLBadTaskDetector fresh(clock);
        auto task = detectorReadingTask(c.speed, 4000, c.remaining);
        DLTaskList tasks{task};
        if (c.avgConnectMs > 0) tasks.push_back(detectorConnectedTask(c.avgConnectMs));
        EXPECT_EQ(fresh.findBadDLTask(tasks) == task, c.bad) << c.speed << " " << c.remaining;
    }
}

TEST_F(DetectorFixture, SlowestAgainstThirtyPercentOfTheOthers) {
    auto slow = detectorReadingTask(2000);
    auto fast = detectorReadingTask(10000);
    auto young = detectorReadingTask(1000000, 2000);  // read too briefly to count
    // Only the 10000 task counts, and 30 % of it is 3000. Including the young one would raise the
    // mean to 505000 and the limit to 151500.
    EXPECT_EQ(detector.speedLimit({slow, fast, young}, slow), 3000);
    EXPECT_EQ(detector.findBadDLTask({slow, fast, young}), slow);
    // Not reading for more than 3 s: never a candidate.
    EXPECT_EQ(detector.findBadDLTask({detectorReadingTask(1, 3000)}), nullptr);
}

// The recorded 20000 gives a limit of 6000. Had the short task been recorded too, the mean would
// be 30000 and the limit 9000.
TEST_F(DetectorFixture, HistoryOfFinishedTasksSetsTheSpeedLimit) {
    detector.notifyTaskFinished(detectorReadingTask(20000));
    detector.notifyTaskFinished(detectorReadingTask(40000, 1000));  // too short: not recorded
    auto task = detectorReadingTask(5500);
    EXPECT_EQ(detector.speedLimit({task}, task), 6000);
    // One millisecond past the 10 s window: the record no longer counts for speed and the fixed
    // limit takes over.
    advanceMs(10001);
    EXPECT_EQ(detector.speedLimit({task}, task), 5120);
}

TEST_F(DetectorFixture, NoSpeedJudgementWithoutRangeSupport) {
    detector.notifyNotSupportRangeRequest();
    // A speed of 1 is far below 5120, so only the range flag can keep this task from being
    // reported.
    EXPECT_EQ(detector.findBadDLTask({detectorReadingTask(1)}), nullptr);
    // Connect times are still judged.
    EXPECT_NE(detector.findBadDLTask({detectorConnectingTask(20000)}), nullptr);
}

// Multiplying this remainder by 1000 would overflow a signed 64-bit value. The saturated estimate
// stays far above the 2 s cut-off, so the task is judged by its speed and reported.
TEST_F(DetectorFixture, HugeRemainderDoesNotOverflowTheEstimate) {
    auto task = detectorReadingTask(1, 4000, INT64_MAX);
    EXPECT_EQ(detector.findBadDLTask({task}), task);
}

}  // namespace
}  // namespace velora
