#pragma once

// Drags on the full-screen video, apart from drawing. `VideoGestureLayer`
// turns drags into values: a horizontal drag moves a progress fraction
// (half the width is the full range), a vertical one the brightness (left
// half) or the volume (right half), fetched at the drag's start and set
// through the platform. `SelvoGestureModel` maps those onto the player:
// indicator, its text and the seek at the drag's end. `PercentModel` is the
// buffering percentage; `BrightnessKeeper` restores the brightness when
// full screen ends. UI thread only.
//
//   SelvoGestureModel gestures(context);
//   VideoGestureLayer layer(platform, gestures.callbacks());
//   layer.horizontalStart(); layer.horizontalUpdate(dx, width); layer.horizontalEnd();

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/component/foundation/overlay_context.h"

namespace app {

enum class SlideType { progress = 0, brightness = 1, volume = 2 };

struct GestureCallbacks {
    std::function<void(double)> onProgressChange;
    std::function<void(double)> onBrightnessChange;
    std::function<void(double)> onVolumeChange;
    std::function<void()> onHorizontalStart;
    std::function<void()> onHorizontalEnd;
    std::function<void()> onVerticalStart;
    std::function<void()> onVerticalEnd;
};

// Brightness or volume: -1 until fetched. A platform that does not
// implement the four methods leaves both unknown: vertical drags then
// change nothing and fail nowhere. Updates that arrive while the start's
// fetch is under way wait for it.
class VideoGestureLayer {
public:
    VideoGestureLayer(std::shared_ptr<VideoPlayerPlatform> platform, GestureCallbacks callbacks,
                      std::shared_ptr<embedding::MainThread> main);
    ~VideoGestureLayer();
    VideoGestureLayer(const VideoGestureLayer&) = delete;
    VideoGestureLayer& operator=(const VideoGestureLayer&) = delete;

    void verticalStart(double x, double width);
    void verticalUpdate(double dy, double height);
    void verticalEnd();
    void horizontalStart();
    void horizontalUpdate(double dx, double width);
    void horizontalEnd();

    double progress = 0.0;
    double volume = -1.0;
    double brightness = -1.0;
    bool rightHalf = false;

private:
    void applyVertical(double change);
    void fetched();
    std::shared_ptr<VideoPlayerPlatform> _platform;
    GestureCallbacks _callbacks;
    std::shared_ptr<embedding::MainThread> _main;
    int _fetching = 0;
    std::deque<std::function<void()>> _held;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

struct GestureIndicator {
    std::optional<std::string> icon;
    std::string text;
    double bar = 0.0;
};

class SelvoGestureModel {
public:
    explicit SelvoGestureModel(OverlayContext context);
    GestureCallbacks callbacks();

    bool indicatorShown = false;
    bool accepting = true;
    std::optional<SlideType> slideType;
    double progress = 0.0;
    double brightness = 0.0;
    double volume = 0.0;
    // Whole seconds; set only when the indicator is built.
    std::optional<int64_t> seekTarget;
    // The indicator as last built; none while hidden.
    std::optional<GestureIndicator> indicator;

private:
    void rebuild();
    OverlayContext _context;
};

// "31:02 / 1:02:05" for a fraction of a duration in whole seconds.
std::string progressText(double fraction, int64_t durationSeconds, int64_t* targetSeconds = nullptr);
// "50%".
std::string percentText(double value);
// The picture for a brightness or volume value: min at 0.0, max at 1.0.
std::string adjustIcon(SlideType type, double value);

class PercentModel {
public:
    static constexpr int64_t kRevealMs = 500;
    explicit PercentModel(OverlayContext context) : _context(std::move(context)) {}
    void videoEventListener(const VideoStateEvent& event);
    // The spinner's text while shown.
    std::optional<std::string> text() const;
    bool visible = false;
    std::optional<int64_t> lastPercent;

private:
    OverlayContext _context;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::vector<std::shared_ptr<Timer>> _reveals;
};

// Remembers the brightness when full screen opens and gives it back when
// the player reports that full screen ends; then leaves the page.
class BrightnessKeeper {
public:
    BrightnessKeeper(OverlayContext context, std::function<void()> leavePage);
    void videoEventListener(const VideoStateEvent& event);
    std::optional<double> saved;

private:
    OverlayContext _context;
    std::function<void()> _leavePage;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace app
