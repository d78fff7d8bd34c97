#pragma once

// A hand-driven app clock: time moves only by advanceMs, which fires the
// timers that fall due, in due order, each on the calling (UI) thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/lib/core/clock.h"

namespace apptest {

class FakeAppClock final : public app::AppClock {
public:
    int64_t nowMs() const override { return _now; }
    int64_t wallMs() const override { return kEpochMs + _now; }
    static constexpr int64_t kEpochMs = 1'700'000'000'000;

    std::shared_ptr<app::Timer> startTimer(std::chrono::milliseconds interval, bool periodic,
                                           std::function<void()> callback) override {
        auto timer = std::make_shared<FakeTimer>();
        timer->interval = std::max<int64_t>(1, interval.count());
        timer->periodic = periodic;
        timer->callback = std::move(callback);
        timer->due = _now + timer->interval;
        _timers.push_back(timer);
        return timer;
    }

    // Moves time on by `ms`, firing what falls due on the way; `between`
    // runs after each firing (the test drains its main thread there).
    void advanceMs(int64_t ms, const std::function<void()>& between = {}) {
        const int64_t end = _now + ms;
        while (true) {
            std::shared_ptr<FakeTimer> next;
            for (auto& t : _timers) {
                if (t->isActive && t->due <= end && (!next || t->due < next->due)) next = t;
            }
            if (!next) break;
            _now = next->due;
            if (next->periodic) {
                next->due += next->interval;
            } else {
                next->isActive = false;
            }
            next->callback();
            if (between) between();
        }
        _now = end;
        std::erase_if(_timers, [](const auto& t) { return !t->isActive; });
    }

    size_t activeTimers() const {
        size_t n = 0;
        for (auto& t : _timers) n += t->isActive ? 1 : 0;
        return n;
    }

private:
    struct FakeTimer final : app::Timer {
        void cancel() override { isActive = false; }
        bool active() const override { return isActive; }
        int64_t interval = 1;
        int64_t due = 0;
        bool periodic = false;
        bool isActive = true;
        std::function<void()> callback;
    };

    int64_t _now = 0;
    std::vector<std::shared_ptr<FakeTimer>> _timers;
};

}  // namespace apptest
