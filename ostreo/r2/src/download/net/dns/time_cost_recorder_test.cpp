/*
 * Checks the recorder and the accumulator with real sleeps. Sleeps last at least as long as asked,
 * so the lower bounds are firm, while sums and maxima are compared with the recorders' own
 * figures.
 */
#include "ostreo/r2/src/download/net/dns/time_cost_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

void measure(r2::TimeCostRecorder& recorder, int ms) {
    r2::TimeCostRecorder::RecordHelper helper(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(TimeCostRecorderTest, FreshRecorderAnswersZero) {
    r2::TimeCostRecorder recorder;
    EXPECT_EQ(recorder.getAvgTimeCostUs(), 0);
    EXPECT_EQ(recorder.getMaxTimeCostUs(), 0);
    EXPECT_EQ(recorder.getElapsedTimeUs(), 0);
    r2::TimeCostAccumulator accumulator;
    // Adding an unused recorder leaves the count at 0, and the average must then answer 0 instead
    // of dividing by it.
    accumulator.addTimeCostRecorder(recorder);
    EXPECT_EQ(accumulator.getAvgTimeCostUs(), 0);
    EXPECT_EQ(accumulator.getMaxTimeCostUs(), 0);
}

TEST(TimeCostRecorderTest, MeasurementsGiveMaximumAverageAndCount) {
    r2::TimeCostRecorder recorder;
    measure(recorder, 10);
    measure(recorder, 20);
    const int64_t maxOfTheFirstTwo = recorder.getMaxTimeCostUs();
    {
        // This helper opens the third measurement; the nested one finds it running and leaves
        // start and count alone.
        r2::TimeCostRecorder::RecordHelper running(recorder);
        // A second helper while one runs neither restarts nor counts.
        std::optional<r2::TimeCostRecorder::RecordHelper> nested(std::in_place, recorder);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_GE(recorder.getElapsedTimeUs(), 30000);
        EXPECT_EQ(recorder.getCount(), 3) << "counted when it begins";
        EXPECT_EQ(recorder.getMaxTimeCostUs(), maxOfTheFirstTwo) << "not yet in the maximum";
        nested.reset();  // the first to end closes the measurement
        // The outer helper is still in scope here. Its destructor finds the start at 0 and adds
        // nothing, so the figures checked below come from the nested helper's end.
        EXPECT_EQ(recorder.getElapsedTimeUs(), 0);
    }
    EXPECT_EQ(recorder.getCount(), 3);
    EXPECT_GE(recorder.getMaxTimeCostUs(), 30000);
    // Also guards the unit: 30 ms given in nanoseconds would be 30000000 and fail.
    EXPECT_LT(recorder.getMaxTimeCostUs(), 1000000);
    // At least 10 + 20 + 30 = 60 ms over three operations.
    EXPECT_GE(recorder.getAvgTimeCostUs(), 20000);
    EXPECT_EQ(recorder.getAvgTimeCostUs(), recorder.getTotalTimeCostUs() / 3);

    r2::TimeCostRecorder shorter;
    measure(shorter, 5);
    r2::TimeCostAccumulator accumulator;
    accumulator.addTimeCostRecorder(shorter);
    accumulator.addTimeCostRecorder(recorder);
    EXPECT_EQ(accumulator.getMaxTimeCostUs(), recorder.getMaxTimeCostUs());
    // Three operations of one recorder and one of the other make the divisor 4.
    EXPECT_EQ(accumulator.getAvgTimeCostUs(), (recorder.getTotalTimeCostUs() + shorter.getTotalTimeCostUs()) / 4);
}

}  // namespace
