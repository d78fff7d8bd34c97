#pragma once

// The control bars' logic, apart from drawing: the progress slider's
// pointer maths and painter geometry, and the bottom bars' position, drag
// value, time text, seek and play/pause. The Qt Quick items paint from
// these. UI thread only.
//
//   BottomBarModel bar(context);
//   bar.onChanged(sliderValue(x, width, 0, durationMs)); bar.onChangeEnd(...);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/lib/api/geometry.h"
#include "app/lib/component/foundation/overlay_context.h"

namespace app {

// The slider's fraction for a pointer at local x in a box of that width
// (2 of margin each side), clamped to [0, 1].
double sliderFraction(double localX, double boxWidth);
double sliderValue(double localX, double boxWidth, double min, double max);

struct SliderColors {
    static constexpr uint32_t playedColor = 0xFF0000FF;
    static constexpr uint32_t bufferedColor = 0x66323264;
    static constexpr uint32_t thumbColor = 0xFFFFFFFF;
    static constexpr uint32_t trackColor = 0x3FFFFFFF;
};

// Where the slider's parts go on a canvas of w by h.
struct SliderGeometry {
    double top = 0.0;
    double bottom = 0.0;
    double cornerRadius = 0.0;
    double playedRight = 0.0;
    double thumbX = 0.0;
    double thumbY = 0.0;
    double haloRadius = 0.0;
    double thumbRadius = 0.0;
};
SliderGeometry sliderGeometry(double progress, Size canvas, bool dragging);

// The slider's pointer handling: down and updates report through
// onChanged, the release through onChangeEnd.
class ProgressSliderModel {
public:
    double value = 0.0;
    double min = 0.0;
    double max = 0.0;
    std::function<void(double)> onChanged;
    std::function<void(double)> onChangeEnd;
    bool isDragging = false;
    std::optional<double> currentValue;

    void dragDown(double localX, double boxWidth);
    void dragUpdate(double localX, double boxWidth);
    void tapUp();
    void dragEnd();
    double progress() const { return max - min > 0 ? value / (max - min) : 0.0; }

private:
    void release();
};

// The state of both bottom bars: the shown position follows the progress
// events, the slider the drag while one is under way.
class BottomBarModel {
public:
    explicit BottomBarModel(OverlayContext context);

    // Takes the position of the player's value (a dependency change).
    void attach();
    void videoEventListener(const VideoStateEvent& event);
    // The slider's value in ms: the drag value while dragging, else the
    // position, clamped to the duration.
    double sliderValue(int64_t durationMs) const;
    void onChanged(double valueMs);
    // Seeks to the value (whole ms), keeps it as the position and sends
    // "onSeek".
    void onChangeEnd(double valueMs);
    // "00:05 / 01:30"; empty without a duration.
    std::string timeText(std::optional<Duration> duration) const;
    // The full-screen bar's button: acts on the store's view of playing.
    void playOrPause();

    Duration position{0};
    double dragValue = -1.0;

private:
    OverlayContext _context;
};

// The play/pause picture for a value: the stop picture while playing.
const char* playPauseIcon(bool playing);

}  // namespace app
