#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace turbo {

// Source of monotonic time in microseconds. Loopers and the looper helper take
// one so tests can drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowUs() const = 0;
    // Longest real wait a looper makes before it reads the clock again. A
    // hand-driven clock keeps this short so advancing it is seen quickly.
    virtual int64_t maxWaitSliceUs() const { return std::numeric_limits<int64_t>::max(); }
};

// The steady clock: nanoseconds divided by 1000, truncating.
int64_t monotonicNowUs();
const std::shared_ptr<const Clock>& steadyClock();

}  // namespace turbo
