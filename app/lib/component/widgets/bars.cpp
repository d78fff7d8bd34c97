/*
 * Maps pointer positions to slider values and keeps the bottom bars in step with playback. The
 * slider reports values through its callbacks; BottomBarModel holds one as the drag value until
 * the release seeks to it and makes it the position. Progress events change the position but not
 * the drag value, so playback does not pull the thumb away during a drag. Positions and durations
 * count microseconds, while the bar's slider values are milliseconds.
 */
#include "app/lib/component/widgets/bars.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace app {

using embedding::Value;

double sliderFraction(double localX, double boxWidth) {
    // In a box 206 wide the span is 200: x 2 gives 0, x 102 gives 0.5 and x 202 gives 1.
    const double span = boxWidth - 6.0;
    // A box of 6 or less leaves no span to divide by.
    if (!(span > 0.0)) return 0.0;
    return std::clamp((localX - 2.0) / span, 0.0, 1.0);
}

double sliderValue(double localX, double boxWidth, double min, double max) {
    return sliderFraction(localX, boxWidth) * (max - min) + min;
}

SliderGeometry sliderGeometry(double progress, Size canvas, bool dragging) {
    SliderGeometry g;
    const double y = canvas.height / 2.0;
    const double t = std::min(canvas.height / 2.0, 2.0);
    // NaN would pass through std::clamp, so values that are not finite become 0 first.
    const double p = std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0);
    g.top = y - t;
    g.bottom = y + t;
    g.cornerRadius = std::min(canvas.height / 2.0, 4.0);
    g.playedRight = p * canvas.width;
    // Stays 6 inside both ends, the thumb's resting radius, so the resting thumb is not cut off.
    // On a canvas 200 wide it is at 6 for progress 0, 106 for 0.5 and 194 for 1.
    g.thumbX = std::min(p * canvas.width + 6.0, canvas.width - 6.0);
    g.thumbY = y;
    g.haloRadius = dragging ? 10.0 : 8.0;
    g.thumbRadius = dragging ? 8.0 : 6.0;
    return g;
}

void ProgressSliderModel::dragDown(double localX, double boxWidth) {
    isDragging = true;
    currentValue = value;
    std::printf("seekbar tap onHorizontalDragDown\n");
    dragUpdate(localX, boxWidth);
}

void ProgressSliderModel::dragUpdate(double localX, double boxWidth) {
    currentValue = app::sliderValue(localX, boxWidth, min, max);
    if (onChanged) onChanged(*currentValue);
}

void ProgressSliderModel::tapUp() {
    std::printf("seekbar tap onTapUp\n");
    release();
}

void ProgressSliderModel::dragEnd() {
    std::printf("seekbar tap onHorizontalDragEnd\n");
    release();
}

void ProgressSliderModel::release() {
    isDragging = false;
    // Falls back to value when no pointer has set currentValue yet.
    if (onChangeEnd) onChangeEnd(currentValue.value_or(value));
}

BottomBarModel::BottomBarModel(OverlayContext context) : _context(std::move(context)) {}

void BottomBarModel::attach() {
    if (auto p = _context.player()) position = p->value().position;
}

void BottomBarModel::videoEventListener(const VideoStateEvent& event) {
    if (event.name == "onProgressUpdate") {
        auto it = event.params.find("position");
        if (it != event.params.end()) {
            // The position comes in milliseconds as a 64-bit or a 32-bit integer; a value of
            // another type leaves the old position.
            if (const int64_t* l = it->second.asInt64()) position = std::chrono::milliseconds(*l);
            if (const int32_t* i = it->second.asInt32()) position = std::chrono::milliseconds(*i);
        }
        _context.refresh();
    } else if (event.name == "onStart" || event.name == "onPause" || event.name == "onComplete") {
        _context.refresh();
    }
}

double BottomBarModel::sliderValue(int64_t durationMs) const {
    const double shown = dragValue > 0 ? dragValue : static_cast<double>(position.count() / 1000);
    // std::clamp requires an upper bound not below the lower one, so a negative duration is raised
    // to 0.
    return std::clamp(shown, 0.0, static_cast<double>(std::max<int64_t>(0, durationMs)));
}

void BottomBarModel::onChanged(double valueMs) {
    dragValue = valueMs;
    _context.refresh();
}

void BottomBarModel::onChangeEnd(double valueMs) {
    auto player = _context.player();
    if (!player) return;
    const auto target = std::chrono::milliseconds(static_cast<int64_t>(valueMs));
    player->seekTo(target);
    std::printf("seek to %g\n", valueMs);
    // Taking the target over at once keeps the slider from falling back to the old position until
    // the next progress event.
    position = target;
    dragValue = -1.0;
    player->sendEvent({"onSeek", {{"result", Value("seek")}, {"position", Value(int64_t{target.count()})}}});
    _context.refresh();
}

std::string BottomBarModel::timeText(std::optional<Duration> duration) const {
    if (!duration) return {};
    return duration2String(position) + " / " + duration2String(*duration);
}

void BottomBarModel::playOrPause() {
    auto play = _context.play();
    auto player = _context.player();
    if (!play || !player) return;
    const auto& stored = play->store().state().playerValue;
    // No stored value counts as not playing, so the click starts playback.
    const bool playing = stored && stored->isPlaying;
    player->sendEvent({"onPanelClick", {{"result", Value(playing ? "pause" : "play")}}});
    if (playing) {
        player->pause();
    } else {
        player->play();
    }
}

const char* playPauseIcon(bool playing) {
    return playing ? "assets/images/stopFilled.svg" : "assets/images/playFilled.svg";
}

}  // namespace app
