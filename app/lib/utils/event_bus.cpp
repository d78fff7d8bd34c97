#include "app/lib/utils/event_bus.h"

#include <utility>

#include "app/lib/utils/app_time.h"

namespace app {

void RateLimiter::trigger() {
    if (!_canTrigger) return;
    _canTrigger = false;
    if (_timer) _timer->cancel();
    _timer = appClock().startTimer(_interval, false, [this] { _canTrigger = true; });
}

void EventBus::on(const std::string& event, Callback callback, std::optional<std::chrono::milliseconds> interval) {
    Subscription subscription{std::move(callback), nullptr};
    if (interval) subscription.limiter = std::make_shared<RateLimiter>(*interval);
    _subscriptions[event].push_back(std::move(subscription));
}

void EventBus::emitEvent(const std::string& event, const Json& data) {
    const auto it = _subscriptions.find(event);
    if (it == _subscriptions.end()) return;
    // A copy: a callback may subscribe or unsubscribe.
    const auto subscriptions = it->second;
    for (const auto& s : subscriptions) {
        if (s.limiter && !s.limiter->canTrigger()) continue;
        if (s.limiter) s.limiter->trigger();
        s.callback(data);
    }
}

void EventBus::off(const std::string& event) {
    const auto it = _subscriptions.find(event);
    if (it != _subscriptions.end()) it->second.clear();
}

EventBus& eventBus() {
    static EventBus bus;
    return bus;
}

}  // namespace app
