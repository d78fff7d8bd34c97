#pragma once

// Clocks that track players present against: the interface, and the wall
// clock used when no media clock exists. Implementations must be thread-safe:
// players on other threads read them while the owner updates them.

#include <cstdint>
#include <memory>

#include "ostreo/turbo/clock.h"

namespace velora {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual int64_t getTimeSourceUs() const = 0;
    // True for a clock that reads media time (a track player), false for a
    // wall clock that needs an offset to media time.
    virtual bool isMediaTimeSource() const = 0;
    virtual void resetTimeSourceValues(bool resetLastPlayed) { (void)resetLastPlayed; }
    virtual void updateLastPlayedTimeUs(int64_t timeUs, bool authoritative) {
        (void)timeUs;
        (void)authoritative;
    }
    virtual bool isPlayedTimeUsValid() { return true; }
};

// The monotonic clock in microseconds (injectable for tests).
class SystemTimeSource : public TimeSource {
public:
    explicit SystemTimeSource(std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock())
        : _clock(std::move(clock)) {}
    int64_t getTimeSourceUs() const override { return _clock->nowUs(); }
    bool isMediaTimeSource() const override { return false; }

private:
    std::shared_ptr<const turbo::Clock> _clock;
};

}  // namespace velora
