#pragma once

// The app's time: a monotonic reading in milliseconds and one-shot or
// periodic timers whose callbacks run on the UI thread. The app runs on a
// clock over the Qt loop; tests drive a fake by hand. UI thread only.
//
//   auto timer = clock.startTimer(std::chrono::milliseconds(300), true, [this] { tick(); });
//   timer->cancel();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace app {

class Timer {
public:
    virtual ~Timer() = default;
    // No callback runs after this; cancelling twice is harmless.
    virtual void cancel() = 0;
    virtual bool active() const = 0;
};

class AppClock {
public:
    virtual ~AppClock() = default;
    virtual int64_t nowMs() const = 0;
    // The wall clock: milliseconds since the epoch (play statistics).
    virtual int64_t wallMs() const = 0;
    virtual std::shared_ptr<Timer> startTimer(std::chrono::milliseconds interval, bool periodic,
                                              std::function<void()> callback) = 0;
};

}  // namespace app
