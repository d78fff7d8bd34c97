#include "ostreo/r2/src/download/task/dl_task_speed_calculator.h"

#include <gtest/gtest.h>

#include <memory>

#include "ostreo/turbo/test_support.h"

namespace {

using turbo::testkit::FakeClock;

int64_t clockMs(const FakeClock& clock) { return clock.nowUs() / 1000; }

TEST(DLTaskSpeedCalculatorTest, BeforeStartMinusOneAndWithoutBytesZero) {
    auto clock = std::make_shared<FakeClock>(50000000);
    DLTaskSpeedCalculator calculator(10000, clock);
    EXPECT_EQ(calculator.CalculateRecentSpeed(3000), -1);
    calculator.FeedBytesCount(1000);
    EXPECT_EQ(calculator.CalculateRecentSpeed(3000), -1) << "bytes do not start the measurement";
    DLTaskSpeedCalculator fresh(10000, clock);
    fresh.startCalculate(clockMs(*clock));
    clock->advanceUs(500000);
    EXPECT_EQ(fresh.CalculateRecentSpeed(3000), 0);
}

struct SpeedCase {
    const char* name;
    int64_t startedAgoMs;  // at start, before the feeding
    int64_t feeds;         // slices of 100 ms, each with bytesPerFeed
    int64_t bytesPerFeed;
    int64_t windowMs;
    int64_t expected;
};

// bytes / min(window, elapsed): early on the elapsed time is the divisor.
const SpeedCase kSpeedCases[] = {
    {"elapsed below window", 0, 20, 15000, 3000, 150000},
    {"window below elapsed", 0, 50, 10000, 2000, 105000},  // 21 slices in 2 s
    {"window above maximum", 0, 150, 1000, 60000, 10100},  // 101 slices in 10 s
    {"wait before first byte counts", 1000, 10, 10000, 5000, 50000},
    {"zero window", 0, 10, 1000, 0, 0},
};

TEST(DLTaskSpeedCalculatorTest, SpeedIsBytesOverShorterOfWindowAndElapsed) {
    for (const auto& c : kSpeedCases) {
        auto clock = std::make_shared<FakeClock>(50000000);
        DLTaskSpeedCalculator calculator(10000, clock);
        calculator.startCalculate(clockMs(*clock) - c.startedAgoMs);
        for (int64_t i = 0; i < c.feeds; ++i) {
            clock->advanceUs(100000);
            calculator.FeedBytesCount(c.bytesPerFeed);
        }
        // Slices start when bytes arrive; every slice here is 100 ms wide, so
        // a window of W ms holds the last W / 100 of them (plus the boundary
        // slice, which starts exactly W ms back).
        EXPECT_EQ(calculator.CalculateRecentSpeed(c.windowMs), c.expected) << c.name;
    }
}

TEST(DLTaskSpeedCalculatorTest, OldSlicesAreDroppedAfterTheMaximumWindow) {
    auto clock = std::make_shared<FakeClock>(50000000);
    DLTaskSpeedCalculator calculator(1000, clock);
    calculator.startCalculate(clockMs(*clock));
    calculator.FeedBytesCount(1000000);
    clock->advanceUs(5000000);
    calculator.FeedBytesCount(100);
    EXPECT_EQ(calculator.CalculateRecentSpeed(1000), 100);
}

}  // namespace
