/*
 * Implements the steady clock, the sleep on a clock and saturating arithmetic on microsecond
 * times. waitUntil turns a due time into a distance from nowUs, caps it and sleeps on the caller's
 * condition, so a clock that overrides only nowUs still sleeps in real time.
 */
#include "ostreo/turbo/clock.h"

#include <algorithm>

namespace turbo {

namespace {
class SteadyClock final : public Clock {
public:
    int64_t nowUs() const override { return monotonicNowUs(); }
};
}  // namespace

void Clock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t dueUs) const {
    if (dueUs == kNeverUs) {
        condition.wait(lock);
        return;
    }
    const int64_t now = nowUs();
    // Unsigned because a negative now and a large dueUs can lie further apart than int64 holds.
    if (dueUs <= now) return;
    // dueUs > now, so the distance is exact as an unsigned number.
    const uint64_t distance = static_cast<uint64_t>(dueUs) - static_cast<uint64_t>(now);
    condition.wait_for(
        lock, boundedWaitUs(distance > static_cast<uint64_t>(kLongestWaitUs) ? kLongestWaitUs
                                                                             : static_cast<int64_t>(distance)));
}

std::chrono::microseconds boundedWaitUs(int64_t timeoutUs) {
    return std::chrono::microseconds(std::clamp<int64_t>(timeoutUs, 0, kLongestWaitUs));
}

int64_t saturatingAddUs(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so b alone tells the direction.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingSubUs(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative b can only overflow upwards: 0 minus the int64 minimum gives the
    // maximum.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t monotonicNowUs() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<int64_t>(ns / 1000);
}

const std::shared_ptr<const Clock>& steadyClock() {
    // Never destroyed: threads still running at exit keep reading it.
    static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
    return *clock;
}

}  // namespace turbo
