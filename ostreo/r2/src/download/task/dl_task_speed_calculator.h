#pragma once

// Recent receive speed of a task (or of a whole download) from the byte
// counts fed to it, over a sliding window of about 100 ms slices. Thread-safe:
// fed from the request thread and read from the owner's thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "ostreo/turbo/clock.h"

class DLTaskSpeedCalculator {
public:
    // maxWindowMs bounds both the kept slices and every asked window.
    explicit DLTaskSpeedCalculator(int32_t maxWindowMs,
                                   std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());

    // startTimeMs: steady time in ms from which the speed is measured.
    void startCalculate(int64_t startTimeMs);
    void FeedBytesCount(int64_t bytes);
    // Bytes per second over min(windowMs, maximum window), divided by the
    // shorter of that window and the time since the start; -1 before
    // startCalculate, 0 without bytes.
    int64_t CalculateRecentSpeed(int64_t windowMs);

private:
    struct Bucket {
        int64_t startMs;
        int64_t bytes;
    };

    int64_t nowMs() const;

    const int32_t _maxWindowMs;
    std::shared_ptr<const turbo::Clock> _clock;
    std::mutex _mutex;
    int64_t _startTimeMs = 0;
    std::deque<Bucket> _buckets;  // newest first
};
