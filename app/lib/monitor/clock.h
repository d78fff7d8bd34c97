#pragma once

// The monitor's time: the wall clock (record time stamps, milliseconds since
// the epoch) and a monotonic reading in microseconds (frame spans, request
// durations). The app runs on the system clock; tests drive a fake by hand.
// UI thread only, except the system clock, which is thread-safe.
//
//   Stopwatch watch(clock); watch.start(); ...; int64_t us = watch.elapsedUs();

#include <cstdint>
#include <memory>

namespace app::high_available {

class MonitorClock {
public:
    virtual ~MonitorClock() = default;
    virtual int64_t wallUs() const = 0;
    virtual int64_t monotonicUs() const = 0;
    // Milliseconds since the epoch, truncated.
    int64_t nowMs() const { return wallUs() / 1000; }
};

std::shared_ptr<MonitorClock> systemMonitorClock();

// A stopwatch on the monotonic reading: reset, start, stop, elapsed time.
class Stopwatch {
public:
    explicit Stopwatch(const MonitorClock& clock) : _clock(&clock) {}
    void start();
    void stop();
    void reset();
    bool isRunning() const { return _startedUs >= 0; }
    int64_t elapsedUs() const;
    int64_t elapsedMs() const { return elapsedUs() / 1000; }

private:
    const MonitorClock* _clock;
    int64_t _startedUs = -1;
    int64_t _accumulatedUs = 0;
};

}  // namespace app::high_available
