/*
 * Turns drag distances into values clamped to 0 to 1 and shows their effect on the player. The
 * layer keeps the running values; the model receives them through the callbacks it hands out,
 * rebuilds its indicator and asks for a redraw. Vertical drags are asynchronous: verticalStart
 * reads unknown levels from the platform, while moves and the end that arrive meanwhile wait in a
 * queue and run in order afterwards. Platform results and timers that use their object first check
 * a weak token, since they can arrive after it is destroyed.
 */
#include "app/lib/component/gesture/gesture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/lib/api/geometry.h"

namespace app {

namespace {

double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }

// Only a real failure is worth a line: the desktop plug-in does not
// implement these methods, which is no change.
void noteFailure(const char* what, const Failure& failure) {
    if (!failure.notImplemented()) std::fprintf(stderr, "%s failed: %s\n", what, failure.message.c_str());
}

}  // namespace

VideoGestureLayer::VideoGestureLayer(std::shared_ptr<VideoPlayerPlatform> platform, GestureCallbacks callbacks,
                                     std::shared_ptr<embedding::MainThread> main)
    : _platform(std::move(platform)), _callbacks(std::move(callbacks)), _main(std::move(main)) {}

VideoGestureLayer::~VideoGestureLayer() = default;

// Fetches the volume, then the brightness, each only while still unknown (below 0), and then
// reports the start. A failed fetch leaves its value at -1 and the chain goes on. With both values
// known, or without a platform, the whole chain runs before this method returns.
void VideoGestureLayer::verticalStart(double x, double width) {
    rightHalf = x >= width / 2.0;
    // Raised before any fetch and lowered by fetched() at the end of the chain; while it is above
    // 0, verticalUpdate and verticalEnd queue their work.
    ++_fetching;
    std::weak_ptr<bool> alive = _alive;
    auto fetchBrightness = [this, alive] {
        auto after = [this, alive] {
            if (alive.expired()) return;
            // Reported before fetched() drains the queue, so the model accepts changes again by
            // the time the held moves are applied.
            if (_callbacks.onVerticalStart) _callbacks.onVerticalStart();
            fetched();
        };
        if (brightness >= 0.0 || !_platform) {
            after();
            return;
        }
        _platform->getWinCurrentBrightness().then([this, alive, after](const Outcome<double>& r) {
            if (alive.expired()) return;
            if (r) {
                brightness = clampUnit(*r);
            } else {
                noteFailure("getWinCurrentBrightness", r.error());
            }
            after();
        });
    };
    if (volume >= 0.0 || !_platform) {
        fetchBrightness();
        return;
    }
    _platform->getCurrentVolumePercent().then([this, alive, fetchBrightness](const Outcome<double>& r) {
        if (alive.expired()) return;
        if (r) {
            volume = clampUnit(*r);
        } else {
            noteFailure("getCurrentVolumePercent", r.error());
        }
        fetchBrightness();
    });
}

void VideoGestureLayer::fetched() {
    // With overlapping starts, only the last chain to finish drains the queue.
    if (--_fetching > 0) return;
    // _fetching is tested on each round because a held call may start another fetch, and the rest
    // must then wait for that one. Each call leaves the queue before it runs, so it can add new
    // entries.
    while (!_held.empty() && _fetching == 0) {
        auto next = std::move(_held.front());
        _held.pop_front();
        next();
    }
}

void VideoGestureLayer::verticalUpdate(double dy, double height) {
    // Written as a negated test so that a NaN height is turned away too.
    if (!(height > 0.0)) return;
    // An upward move has a negative dy and raises the value; half the height covers the full
    // range. A dy of -50 on a height of 400 gives +0.25.
    const double change = -dy * 2.0 / height;
    if (_fetching > 0) {
        _held.push_back([this, change] { applyVertical(change); });
        return;
    }
    applyVertical(change);
}

void VideoGestureLayer::applyVertical(double change) {
    if (!_platform) return;
    std::weak_ptr<bool> alive = _alive;
    if (rightHalf) {
        if (volume < 0.0) return;  // unknown: nothing to move
        // The stored value moves at once, so the next step of the drag builds on it without
        // waiting for the platform. The callback reports the value of its own request, even if the
        // volume has moved on since.
        volume = clampUnit(volume + change);
        const double value = volume;
        _platform->setSystemVolume(value).then([this, alive, value](const Outcome<Unit>& r) {
            if (alive.expired()) return;
            if (!r) {
                noteFailure("setSystemVolume", r.error());
                return;
            }
            if (_callbacks.onVolumeChange) _callbacks.onVolumeChange(value);
        });
        return;
    }
    if (brightness < 0.0) return;
    brightness = clampUnit(brightness + change);
    const double value = brightness;
    _platform->setBrightness(value).then([this, alive, value](const Outcome<Unit>& r) {
        if (alive.expired()) return;
        if (!r) {
            noteFailure("setBrightness", r.error());
            return;
        }
        if (_callbacks.onBrightnessChange) _callbacks.onBrightnessChange(value);
    });
}

void VideoGestureLayer::verticalEnd() {
    auto end = [this] {
        rightHalf = false;
        if (_callbacks.onVerticalEnd) _callbacks.onVerticalEnd();
    };
    if (_fetching > 0) {
        // Queued behind the held moves, because they still read rightHalf to choose between volume
        // and brightness and this call resets it.
        _held.push_back(end);
        return;
    }
    end();
}

void VideoGestureLayer::horizontalStart() {
    if (_callbacks.onHorizontalStart) _callbacks.onHorizontalStart();
}

void VideoGestureLayer::horizontalUpdate(double dx, double width) {
    if (!(width > 0.0)) return;
    // Adds to the fraction the earlier moves left: a dx of 100 on a width of 800 adds 0.25.
    progress = clampUnit(progress + dx * 2.0 / width);
    if (_callbacks.onProgressChange) _callbacks.onProgressChange(progress);
}

void VideoGestureLayer::horizontalEnd() {
    if (_callbacks.onHorizontalEnd) _callbacks.onHorizontalEnd();
}

// Half of 3725 s is 1862.5, floored to 1862, which reads "31:02 / 1:02:05". targetSeconds receives
// the same whole second that the text shows, so a seek to it matches the display.
std::string progressText(double fraction, int64_t durationSeconds, int64_t* targetSeconds) {
    // Whole seconds down, but a fraction summed from many moves lands a
    // hair below the second it means (ten of 0.05 are 0.49999...).
    const auto target =
        static_cast<int64_t>(std::floor(clampUnit(fraction) * static_cast<double>(durationSeconds) + 1e-6));
    if (targetSeconds != nullptr) *targetSeconds = target;
    return duration2String(std::chrono::seconds(target)) + " / " +
           duration2String(std::chrono::seconds(durationSeconds));
}

// The cast drops the fraction: 0.559 reads "55%".
std::string percentText(double value) { return std::to_string(static_cast<int64_t>(value * 100.0)) + "%"; }

std::string adjustIcon(SlideType type, double value) {
    const std::string kind = type == SlideType::brightness ? "brightness" : "volume";
    // Exact comparison works here because clampUnit returns exactly 0.0 and 1.0 at the ends; 0.99
    // still counts as normal.
    const char* level = value == 0.0 ? "min" : value == 1.0 ? "max" : "normal";
    return "assets/images/player_hint_area_" + kind + "_" + level + ".svg";
}

SelvoGestureModel::SelvoGestureModel(OverlayContext context) : _context(std::move(context)) {}

// The lambdas hold a plain pointer to this model, so it must outlive whatever keeps the callbacks.
GestureCallbacks SelvoGestureModel::callbacks() {
    GestureCallbacks c;
    c.onHorizontalStart = [this] {
        auto player = _context.player();
        // Without a known duration the indicator stays hidden, and rebuild then works out no seek
        // target.
        indicatorShown = player && player->value().duration.has_value();
        accepting = true;
        rebuild();
    };
    c.onProgressChange = [this](double fraction) {
        if (!accepting) return;
        progress = fraction;
        slideType = SlideType::progress;
        rebuild();
    };
    c.onBrightnessChange = [this](double value) {
        // The value arrives only after the platform has answered, which can be after the drag's
        // end. Dropping it then keeps the indicator from opening again; the volume callback does
        // the same.
        if (!accepting) return;
        indicatorShown = true;
        brightness = value;
        slideType = SlideType::brightness;
        rebuild();
    };
    c.onVolumeChange = [this](double value) {
        if (!accepting) return;
        indicatorShown = true;
        volume = value;
        slideType = SlideType::volume;
        rebuild();
    };
    c.onVerticalStart = [this] { accepting = true; };
    c.onHorizontalEnd = [this] {
        auto player = _context.player();
        // Moves only update seekTarget; the player seeks once, here, to the second that rebuild
        // last worked out.
        if (seekTarget && player) player->seekTo(std::chrono::seconds(*seekTarget));
        slideType.reset();
        indicatorShown = false;
        accepting = false;
        rebuild();
    };
    c.onVerticalEnd = [this] {
        slideType.reset();
        indicatorShown = false;
        accepting = false;
        rebuild();
    };
    return c;
}

// Builds the indicator afresh from the current fields, then requests the redraw. Between a
// horizontal start and its first move slideType is empty, so the indicator has no text and a bar
// of 0.
void SelvoGestureModel::rebuild() {
    indicator.reset();
    if (indicatorShown) {
        GestureIndicator shown;
        if (slideType == SlideType::progress) {
            auto player = _context.player();
            // The duration counts microseconds; an unknown one gives 0 seconds.
            const int64_t total =
                player && player->value().duration ? player->value().duration->count() / 1'000'000 : 0;
            int64_t target = 0;
            shown.text = progressText(progress, total, &target);
            seekTarget = target;
            shown.bar = progress;
        } else if (slideType) {
            const double value = *slideType == SlideType::brightness ? brightness : volume;
            shown.icon = adjustIcon(*slideType, value);
            shown.text = percentText(value);
            shown.bar = value;
        }
        indicator = shown;
    }
    _context.refresh();
}

void PercentModel::videoEventListener(const VideoStateEvent& event) {
    if (event.name == "onBufferStart" || event.name == "onStart" || event.name == "onBufferPercent") {
        auto player = _context.player();
        auto clock = _context.clock();
        if (!player || !clock || player->value().completed) return;
        const int64_t percent = player->value().percent;
        // Buffer events that repeat the same percentage start no further timer.
        if (lastPercent == percent) return;
        lastPercent = percent;
        std::weak_ptr<bool> alive = _alive;
        // Drops the timers that have finished, so the list does not grow with each change of
        // percentage.
        std::erase_if(_reveals, [](const auto& t) { return !t->active(); });
        _reveals.push_back(clock->startTimer(std::chrono::milliseconds(kRevealMs), false, [this, alive] {
            if (alive.expired()) return;
            visible = true;
            _context.refresh();
        }));
    } else if (event.name == "onBufferEnd") {
        visible = false;
        _context.refresh();
    }
}

std::optional<std::string> PercentModel::text() const {
    auto player = _context.player();
    // A reveal timer can still fire after onBufferEnd and set visible, so the player's own
    // isBuffering is checked as well.
    if (!visible || !player || !player->value().isBuffering || !player->value().duration) return std::nullopt;
    return std::to_string(player->value().percent) + "%";
}

// Reads the brightness asynchronously. saved stays empty without a player, after a failed read or
// until the answer arrives, and in those cases nothing is restored.
BrightnessKeeper::BrightnessKeeper(OverlayContext context, std::function<void()> leavePage)
    : _context(std::move(context)), _leavePage(std::move(leavePage)) {
    auto player = _context.player();
    if (!player) return;
    std::weak_ptr<bool> alive = _alive;
    player->platform().getWinCurrentBrightness().then([this, alive](const Outcome<double>& r) {
        if (alive.expired()) return;
        if (r) {
            saved = *r;
        } else {
            std::printf("%s\n", r.error().message.c_str());
        }
    });
}

void BrightnessKeeper::videoEventListener(const VideoStateEvent& event) {
    if (event.name != "onExitFullScreen") return;
    auto player = _context.player();
    if (saved && player) {
        // The result callback captures nothing of this object, as _leavePage below may destroy it
        // before the platform answers.
        player->platform().setBrightness(*saved).then([](const Outcome<Unit>& r) {
            if (!r) std::printf("%s\n", r.error().message.c_str());
        });
    }
    if (_leavePage) _leavePage();
}

}  // namespace app
