#include "app/lib/monitor/clock.h"

#include <chrono>

namespace app::high_available {

namespace {

class SystemMonitorClock final : public MonitorClock {
public:
    int64_t wallUs() const override {
        using namespace std::chrono;
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }
    int64_t monotonicUs() const override {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

std::shared_ptr<MonitorClock> systemMonitorClock() {
    static const auto clock = std::make_shared<SystemMonitorClock>();
    return clock;
}

void Stopwatch::start() {
    if (!isRunning()) _startedUs = _clock->monotonicUs();
}

void Stopwatch::stop() {
    if (!isRunning()) return;
    _accumulatedUs += _clock->monotonicUs() - _startedUs;
    _startedUs = -1;
}

void Stopwatch::reset() {
    _accumulatedUs = 0;
    if (isRunning()) _startedUs = _clock->monotonicUs();
}

int64_t Stopwatch::elapsedUs() const { return _accumulatedUs + (isRunning() ? _clock->monotonicUs() - _startedUs : 0); }

}  // namespace app::high_available
