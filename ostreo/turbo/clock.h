#pragma once

// Monotonic time of the player's loops and the way a loop sleeps on it, with
// saturating conversions for long waits. Implementations must be thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace turbo {

// Source of monotonic time in microseconds, and the way a looper sleeps until
// a due time on it, so tests can drive time by hand. Implementations must be
// thread-safe: any thread reads the time, every looper on the clock waits on it.
class Clock {
public:
    // A due time that is never reached: waitUntil waits for a notification.
    static constexpr int64_t kNeverUs = std::numeric_limits<int64_t>::max();

    virtual ~Clock() = default;
    virtual int64_t nowUs() const = 0;

    // Blocks on `condition`, whose mutex `lock` holds, until it is notified or
    // the clock reaches dueUs; returns at once when dueUs has passed. It may
    // also return early, so the caller checks its state again afterwards.
    // The default waits in real time, the longest wait being kLongestWaitUs.
    virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t dueUs) const;
};

// Longest real wait made in one go, about a century: any longer time-out
// means "wait until woken", and a deadline of now plus this fits every clock
// the standard library and the system offer.
inline constexpr int64_t kLongestWaitUs = int64_t{100} * 365 * 24 * 3600 * 1000000;

// A relative time-out as a duration that is safe to hand to a timed wait:
// negative counts as 0 and anything above kLongestWaitUs as kLongestWaitUs.
std::chrono::microseconds boundedWaitUs(int64_t timeoutUs);
// a + b, held at the int64 limits instead of overflowing (due times).
int64_t saturatingAddUs(int64_t a, int64_t b);
// a - b, held at the int64 limits (durations between caller-given times).
int64_t saturatingSubUs(int64_t a, int64_t b);

// The steady clock: nanoseconds divided by 1000, truncating.
int64_t monotonicNowUs();
const std::shared_ptr<const Clock>& steadyClock();

}  // namespace turbo
