#include "app/lib/model/player_value.h"

#include "app/lib/core/util.h"

namespace app {

VideoPlayerValue VideoPlayerValue::copyWith(const Changes& c) const {
    VideoPlayerValue v = *this;
    assignChange(v.buffered, c.buffered);
    assignChange(v.completed, c.completed);
    assignChange(v.disposed, c.disposed);
    assignChange(v.duration, c.duration);
    assignChange(v.fullScreen, c.fullScreen);
    assignChange(v.isBuffering, c.isBuffering);
    assignChange(v.isFirstFrame, c.isFirstFrame);
    assignChange(v.isPlayed, c.isPlayed);
    assignChange(v.isPlaying, c.isPlaying);
    assignChange(v.metaData, c.metaData);
    assignChange(v.needFristFrameCallback, c.needFristFrameCallback);
    assignChange(v.percent, c.percent);
    assignChange(v.position, c.position);
    assignChange(v.size, c.size);
    assignChange(v.speed, c.speed);
    assignChange(v.videoSource, c.videoSource);
    assignChange(v.volume, c.volume);
    // Looping is never switched on.
    v.isLooping = false;
    return v;
}

std::string VideoPlayerValue::toString() const {
    std::string ranges;
    for (const auto& range : buffered) ranges += (ranges.empty() ? "" : ", ") + range.toString();
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return "VideoPlayerValue(duration: " + (duration ? std::to_string(wholeMs(*duration)) + "ms" : "null") +
           ", size: " +
           (size ? "Size(" + std::to_string(size->width) + ", " + std::to_string(size->height) + ")" : "null") +
           ", position: " + std::to_string(wholeMs(position)) + "ms, buffered: [" + ranges +
           "], isPlaying: " + flag(isPlaying) + ", isLooping: " + flag(isLooping) +
           ", isBuffering: " + flag(isBuffering) + ", volume: " + std::to_string(volume) +
           ", errorDescription: " + errorDescription.value_or("null") + ")";
}

}  // namespace app
