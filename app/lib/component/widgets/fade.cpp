/*
 * Computes a fade's opacity from the time passed in, without stepping it, and shows toasts through
 * one process-wide registry that pairs each insert with a timed removal.
 */
#include "app/lib/component/widgets/fade.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace app {

// The start lies a full duration back, so the fade counts as finished and the opacity is steady
// from the outset.
AnimatedOpacity::AnimatedOpacity(bool hidden, int64_t nowMs)
    : _hidden(hidden), _from(hidden ? 0.0 : 1.0), _startMs(nowMs - kDurationMs) {}

void AnimatedOpacity::setHidden(bool hidden, int64_t nowMs) {
    std::printf("taqo_plugin _buildAnimatedOpacity  %s\n", hidden ? "true" : "false");
    if (hidden == _hidden) return;
    // Sampled before _hidden changes, because target() depends on it. A fade-in reversed halfway
    // continues from 0.5 and is at 0.25 after 200 ms.
    _from = opacityAt(nowMs);
    _hidden = hidden;
    _startMs = nowMs;
}

double AnimatedOpacity::opacityAt(int64_t nowMs) const {
    const double t = std::clamp(static_cast<double>(nowMs - _startMs) / kDurationMs, 0.0, 1.0);
    return _from + (target() - _from) * t;
}

namespace {

struct ToastRegistry {
    std::shared_ptr<ToastOverlay> overlay;
    std::shared_ptr<AppClock> clock;
    std::vector<std::shared_ptr<Timer>> timers;
    // Not reset when the overlay changes, so a new overlay's ids do not repeat those of the old
    // one.
    int next = 1;
};

ToastRegistry& toasts() {
    static ToastRegistry registry;
    return registry;
}

}  // namespace

void CustomToast::registerOverlay(std::shared_ptr<ToastOverlay> overlay, std::shared_ptr<AppClock> clock) {
    auto& r = toasts();
    for (auto& t : r.timers) t->cancel();
    r.timers.clear();
    r.overlay = std::move(overlay);
    r.clock = std::move(clock);
}

Outcome<Unit> CustomToast::show(const std::string& text) {
    auto& r = toasts();
    if (!r.overlay || !r.clock) return std::unexpected(Failure{"noOverlay", "no overlay to show the toast in"});
    const int id = r.next++;
    r.overlay->insert(id, text);
    // Held weakly, so a pending removal does not keep a replaced overlay alive.
    std::weak_ptr<ToastOverlay> weak = r.overlay;
    std::erase_if(r.timers, [](const auto& t) { return !t->active(); });
    r.timers.push_back(r.clock->startTimer(std::chrono::milliseconds(kShowMs), false, [weak, id] {
        if (auto overlay = weak.lock()) overlay->remove(id);
    }));
    return Unit{};
}

}  // namespace app
