#pragma once

// Fitting the video texture into its box, and the times the bars show.
// Plain functions over plain values.
//
//   Size tx = getTxSize(box, VideoTextureFit{.aspectRatio = 2.0}, std::nullopt);

#include <limits>
#include <optional>
#include <string>

#include "app/lib/core/video_player_platform.h"

namespace app {

struct Size {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const Size&) const = default;
};

struct Offset {
    double dx = 0.0;
    double dy = 0.0;
    bool operator==(const Offset&) const = default;
};

// Layout constraints of a box; a maximum may be infinite.
struct BoxConstraints {
    double minWidth = 0.0;
    double maxWidth = std::numeric_limits<double>::infinity();
    double minHeight = 0.0;
    double maxHeight = std::numeric_limits<double>::infinity();
    Size biggest() const { return {maxWidth, maxHeight}; }
    Size constrain(Size size) const;
};

// Always centre alignment.
struct VideoTextureFit {
    std::optional<double> aspectRatio;
    double sizeFactor = 1.0;
};

std::string duration2String(Duration duration);
double getAspectRatio(const BoxConstraints& box, std::optional<double> fitAspectRatio,
                      std::optional<VideoSize> videoSize);
Size applyAspectRatio(const BoxConstraints& box, double ratio);
Size getTxSize(const BoxConstraints& box, const VideoTextureFit& fit, std::optional<VideoSize> videoSize);
Offset getTxOffset(const BoxConstraints& box, Size textureSize, const VideoTextureFit& fit);

}  // namespace app
