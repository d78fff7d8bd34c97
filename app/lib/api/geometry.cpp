/*
 * Sizes and centres the video texture inside its layout box, and formats times as text. getTxSize
 * picks a ratio with getAspectRatio, fits it into the box with applyAspectRatio, then scales it
 * and rounds up; getTxOffset centres the size it is given. The functions keep no state.
 */
#include "app/lib/api/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace app {

Size BoxConstraints::constrain(Size size) const {
    return {std::clamp(size.width, minWidth, maxWidth), std::clamp(size.height, minHeight, maxHeight)};
}

std::string duration2String(Duration duration) {
    const int64_t ms = wholeMs(duration);
    if (ms < 0) return "-: negtive";
    const int64_t totalSeconds = ms / 1000;
    const int64_t hours = totalSeconds / 3600;
    const int64_t minutes = totalSeconds / 60 % 60;
    const int64_t seconds = totalSeconds % 60;
    char text[48];
    // 3,725,000 ms gives 1:02:05; 65,999 ms loses its fraction and gives 01:05.
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(seconds));
    }
    return text;
}

double getAspectRatio(const BoxConstraints& box, std::optional<double> fitAspectRatio,
                      std::optional<VideoSize> videoSize) {
    if (fitAspectRatio && *fitAspectRatio >= 0) {
        // An infinite ratio takes the shape of the box itself; a negative one has already fallen
        // through to the video size.
        if (std::isinf(*fitAspectRatio)) return box.maxWidth / box.maxHeight;
        return *fitAspectRatio;
    }
    if (videoSize && videoSize->width > 0 && videoSize->height > 0) return videoSize->width / videoSize->height;
    return 1.0;
}

Size applyAspectRatio(const BoxConstraints& constraints, double ratio) {
    BoxConstraints box = constraints;
    // With the minimums at zero the result may be smaller than the box's minimum size. In a 400 by
    // 300 box, ratio 2 gives 400 by 200, while ratio 1 starts at 400 by 400 and is cut to 300 by
    // 300.
    box.minWidth = 0.0;
    box.minHeight = 0.0;
    double width = box.maxWidth;
    double height = width / ratio;
    if (std::isinf(box.maxWidth)) {
        height = box.maxHeight;
        width = height * ratio;
    }
    if (width > box.maxWidth) {
        width = box.maxWidth;
        height = width / ratio;
    }
    if (height > box.maxHeight) {
        height = box.maxHeight;
        width = height * ratio;
    }
    if (width < box.minWidth) {
        width = box.minWidth;
        height = width / ratio;
    }
    if (height < box.minHeight) {
        height = box.minHeight;
        width = height * ratio;
    }
    return box.constrain({width, height});
}

Size getTxSize(const BoxConstraints& box, const VideoTextureFit& fit, std::optional<VideoSize> videoSize) {
    Size size = applyAspectRatio(box, getAspectRatio(box, fit.aspectRatio, videoSize));
    // Rounding comes last, so the size can pass the box by part of a pixel even at factor 1.
    return {std::ceil(size.width * fit.sizeFactor), std::ceil(size.height * fit.sizeFactor)};
}

Offset getTxOffset(const BoxConstraints& box, Size textureSize, const VideoTextureFit&) {
    const Size biggest = box.biggest();
    // Negative when the texture is larger than the box, so the overhang is equal on both sides.
    return {(biggest.width - textureSize.width) / 2.0, (biggest.height - textureSize.height) / 2.0};
}

}  // namespace app
