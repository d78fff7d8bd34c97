#pragma once

// The app's in-process bus of named events (keyboard and mouse listeners,
// the host link, the screens). A subscription may carry a rate limit: it
// takes the first emission and drops each further one that comes within
// the interval of the last one it took (timers on the app clock). UI
// thread only.
//
//   eventBus().on("onTapM", [](const Json&) { toggleMute(); }, std::chrono::milliseconds(500));
//   eventBus().emitEvent("onTapM");  // "emit" is a Qt macro

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/core/clock.h"
#include "app/lib/utils/record.h"

namespace app {

class RateLimiter {
public:
    explicit RateLimiter(std::chrono::milliseconds interval) : _interval(interval) {}
    ~RateLimiter() {
        if (_timer) _timer->cancel();
    }
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;
    bool canTrigger() const { return _canTrigger; }
    void trigger();

private:
    std::chrono::milliseconds _interval;
    bool _canTrigger = true;
    std::shared_ptr<Timer> _timer;
};

class EventBus {
public:
    using Callback = std::function<void(const Json& data)>;
    void on(const std::string& event, Callback callback,
            std::optional<std::chrono::milliseconds> interval = std::nullopt);
    void emitEvent(const std::string& event, const Json& data = nullptr);
    void off(const std::string& event);

private:
    struct Subscription {
        Callback callback;
        std::shared_ptr<RateLimiter> limiter;
    };
    std::map<std::string, std::vector<Subscription>> _subscriptions;
};

EventBus& eventBus();

// The keyboard events of the player window, as they go on the bus.
namespace keyboard_events {
inline constexpr const char* kTapSpace = "onTapSpace";
inline constexpr const char* kTapArrowRight = "onTapArrowRight";
inline constexpr const char* kTapArrowLeft = "onTapArrowLeft";
inline constexpr const char* kTapM = "onTapM";
inline constexpr const char* kTapF = "onTapF";
inline constexpr const char* kTapEsc = "onTapESC";
inline constexpr const char* kTapArrowUp = "onTapArrowUp";
inline constexpr const char* kTapArrowDown = "onTapArrowDown";
inline constexpr const char* kTapMetaArrowLeft = "onTapMetaArrowLeft";
inline constexpr const char* kTapMetaArrowRight = "onTapMetaArrowRight";
inline constexpr const char* kLongPressStartArrowRight = "onLongPressStartArrowRight";
inline constexpr const char* kLongPressEndArrowRight = "onLongPressEndArrowRight";
inline constexpr const char* kLongPressStartArrowLeft = "onLongPressStartArrowLeft";
inline constexpr const char* kLongPressEndArrowLeft = "onLongPressEndArrowLeft";
}  // namespace keyboard_events

}  // namespace app
