/*
 * Pins the two urgency spans of DLTaskMessageState: the rounding and fallback of the segment
 * count, and the limits of the byte span.
 */
#include "ostreo/r2/src/download/manager/dl_task_message_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace dl {
namespace {

TEST(DLTaskMessageStateTest, UrgentSegmentCountRoundsUpAndFallsBackToTwo) {
    struct Case {
        int32_t urgentMs;
        int32_t averageMs;
        int32_t expected;
    };
    const Case cases[] = {
        {30000, 10000, 3}, {30000, 7000, 5}, {30000, 0, 2}, {30000, -5, 2}, {0, 4000, 2}, {1, 60000, 1},
    };
    for (const auto& c : cases) {
        DLTaskMessageState state;
        EXPECT_EQ(state.cacheUrgentTsCount(c.urgentMs, c.averageMs), c.expected) << c.urgentMs << "/" << c.averageMs;
        EXPECT_EQ(state.urgentTsCount.load(), c.expected);
    }
}

TEST(DLTaskMessageStateTest, UrgentDataSpanIsHeldAtTheLimitsInsteadOfWrapping) {
    DLTaskMessageState state;
    EXPECT_EQ(state.cacheUrgentDataSpan(30000, 8000000), 30000000);
    EXPECT_EQ(state.urgentDataSpan.load(), 30000000);
    // The same state answers again, and the result must follow the new arguments, not the 30000000
    // stored before.
    EXPECT_EQ(state.cacheUrgentDataSpan(std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max()),
              std::numeric_limits<int64_t>::max());
    EXPECT_EQ(state.cacheUrgentDataSpan(std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::min()),
              std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace dl
