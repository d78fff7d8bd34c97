#pragma once

// Two services of the app's screens that the overlays use: the panels'
// shared fade (400 ms, linear, toward 1.0 while shown and 0.0 while hidden)
// and the toast (a text shown in the app's registered overlay for 2 s).
// Both read time from the app clock, so a test can step through a fade.
// UI thread only.
//
//   AnimatedOpacity fade(/*hidden=*/true, clock.nowMs());
//   fade.setHidden(false, clock.nowMs());   // fade.opacityAt(now + 200) == 0.5
//   CustomToast::show("工具栏已上锁");        // fails without a registered overlay

#include <cstdint>
#include <memory>
#include <string>

#include "app/lib/core/clock.h"
#include "app/lib/core/future.h"

namespace app {

class AnimatedOpacity {
public:
    static constexpr int64_t kDurationMs = 400;
    AnimatedOpacity(bool hidden, int64_t nowMs);
    // Starts a fade from the opacity of the moment toward the new target;
    // the same flag again changes nothing.
    void setHidden(bool hidden, int64_t nowMs);
    bool hidden() const { return _hidden; }
    double opacityAt(int64_t nowMs) const;

private:
    double target() const { return _hidden ? 0.0 : 1.0; }
    bool _hidden;
    double _from;
    int64_t _startMs;
};

// Where toasts are shown: the app's overlay registers one at start.
class ToastOverlay {
public:
    virtual ~ToastOverlay() = default;
    virtual void insert(int id, const std::string& text) = 0;
    virtual void remove(int id) = 0;
};

class CustomToast {
public:
    static constexpr int64_t kShowMs = 2000;
    // The overlay and the clock its 2 s run on; null clears it.
    static void registerOverlay(std::shared_ptr<ToastOverlay> overlay, std::shared_ptr<AppClock> clock);
    // Shows the text and takes it away 2 s later; fails when no overlay
    // was registered.
    static Outcome<Unit> show(const std::string& text);
};

}  // namespace app
