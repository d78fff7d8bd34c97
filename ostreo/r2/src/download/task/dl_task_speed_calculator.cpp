/*
 * Turns fed byte counts into a recent rate. A feed adds to the newest slice, and a query sums
 * slices from the newest back until one started before the window. Both take the same mutex, so
 * the slices and the start time change together.
 */
#include "ostreo/r2/src/download/task/dl_task_speed_calculator.h"

#include <algorithm>
#include <utility>

DLTaskSpeedCalculator::DLTaskSpeedCalculator(int32_t maxWindowMs, std::shared_ptr<const turbo::Clock> clock)
    : _maxWindowMs(maxWindowMs), _clock(clock ? std::move(clock) : turbo::steadyClock()) {}

int64_t DLTaskSpeedCalculator::nowMs() const { return _clock->nowUs() / 1000; }

void DLTaskSpeedCalculator::startCalculate(int64_t startTimeMs) {
    std::lock_guard lock(_mutex);
    _startTimeMs = startTimeMs;
    if (_buckets.empty()) _buckets.push_front({startTimeMs, 0});
}

void DLTaskSpeedCalculator::FeedBytesCount(int64_t bytes) {
    std::lock_guard lock(_mutex);
    const int64_t now = nowMs();
    if (_buckets.empty()) _buckets.push_front({now, 0});
    // A feed exactly 100 ms after the slice began still joins it; 101 ms opens a new one.
    if (now - _buckets.front().startMs >= 101) {
        while (!_buckets.empty() && now - _buckets.back().startMs > _maxWindowMs) _buckets.pop_back();
        _buckets.push_front({now, 0});
    }
    _buckets.front().bytes += bytes;
}

int64_t DLTaskSpeedCalculator::CalculateRecentSpeed(int64_t windowMs) {
    std::lock_guard lock(_mutex);
    if (_startTimeMs < 1) return -1;
    const int64_t now = nowMs();
    const int64_t window = std::min<int64_t>(windowMs, _maxWindowMs);
    int64_t sum = 0;
    for (const auto& bucket : _buckets) {
        if (now - bucket.startMs > window) break;
        sum += bucket.bytes;
    }
    if (window >= 1 && sum >= 1) {
        // With a 3000 ms window, 300000 bytes in the first 2000 ms give 150000, not 100000.
        const int64_t durationMs = std::min(now - _startTimeMs, window);
        if (durationMs > 0) return sum * 1000 / durationMs;
    }
    return 0;
}
