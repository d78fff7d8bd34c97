#include "ostreo/r2/src/addons/black_margin_detector.h"

#include <algorithm>
#include <cmath>
#include <tuple>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

int marginBytesPerPixel(int format) { return format == 1 ? 3 : format == 2 ? 2 : format == 3 ? 4 : 0; }

bool marginNonBlack(int format, const uint8_t* p, int threshold) {
    int sum = 0;
    if (format == 2) {
        const int v = p[0] | (p[1] << 8);
        sum = (v & 31) + (v >> 11) + ((v >> 5) & 63);
    } else {
        sum = p[0] + p[1] + p[2];
    }
    return sum > threshold;
}

struct MarginFrame {
    int format;
    const uint8_t* data;
    int bpp;
    int width;
    int height;
    int stride;
    int threshold;

    // Non-black pixels of a column (vertical) or row, the index clamped.
    int count(bool column, int index) const {
        int n = 0;
        if (column) {
            const int x = std::clamp(index, 0, width - 1);
            for (int y = 0; y < height; ++y) n += marginNonBlack(format, data + y * stride + x * bpp, threshold);
        } else {
            const int y = std::clamp(index, 0, height - 1);
            for (int x = 0; x < width; ++x) n += marginNonBlack(format, data + y * stride + x * bpp, threshold);
        }
        return n;
    }
    bool picture(bool column, int index, float lineThreshold) const {
        const float fraction = static_cast<float>(count(column, index)) / static_cast<float>(column ? height : width);
        return fraction >= lineThreshold;
    }
};

int marginFindLine(const MarginFrame& f, int direction, float lineThreshold, int first, int last) {
    const bool column = direction == BlackMarginDetector::kLeft || direction == BlackMarginDetector::kRight;
    const bool fromStart = direction == BlackMarginDetector::kLeft || direction == BlackMarginDetector::kTop;
    int lo = first;
    int hi = last;
    if (hi < lo) return lo;
    for (;;) {
        const int mid = lo + (hi - lo) / 2;
        const bool isPicture = f.picture(column, mid, lineThreshold);
        if (lo == hi) {
            if (isPicture) return lo;
            return fromStart ? lo + 1 : lo - 1;
        }
        if (fromStart) {
            if (!isPicture) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        } else {
            if (isPicture) {
                lo = mid + 1;
            } else {
                hi = mid - 1;
            }
        }
        // Searching from the end, hi is the last line known to be picture:
        // lo has just passed it, or lo itself was found black.
        if (hi < lo) return fromStart ? lo : hi;
    }
}

float marginEdgeScore(const MarginFrame& f, bool column, int inside, int outside) {
    const int length = column ? f.height : f.width;
    return static_cast<float>(f.count(column, inside) - f.count(column, outside)) / static_cast<float>(length);
}

}  // namespace

BlackMarginDetector::BlackMarginDetector(int startTimeUs, int intervalUs, int detectCount, float lineNonBlackThreshold,
                                         float pixelBlacknessThreshold)
    : _startTimeUs(startTimeUs),
      _intervalUs(intervalUs),
      _detectCount(detectCount),
      _lineNonBlackThreshold(lineNonBlackThreshold),
      _pixelBlacknessThreshold(pixelBlacknessThreshold) {}

int BlackMarginDetector::pixelThreshold(float pixelBlacknessThreshold) {
    return static_cast<int>((1.0f - pixelBlacknessThreshold) * 255.0f);
}

bool BlackMarginDetector::shouldDetect(const VideoBuffer& frame) const {
    if (frame.getTimeUs() < _startTimeUs) return false;
    const int64_t d = frame.getTimeUs() - _lastSampleTimeUs;
    if (d <= 0) return true;
    return d >= _intervalUs;
}

bool BlackMarginDetector::detectAndSaveResult(const VideoBuffer& frame) {
    if (isFinished()) return true;
    _lastSampleTimeUs = frame.getTimeUs();
    int format = kUnsupported;
    switch (frame.getPixFmt()) {
        case AV_PIX_FMT_RGB24:
        case AV_PIX_FMT_BGR24:
            format = kRgb24;
            break;
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_BGRA:
            format = kRgba;
            break;
        case AV_PIX_FMT_RGB565LE:
        case AV_PIX_FMT_RGB555LE:
            format = kRgb16;
            break;
        default:
            VLOGW("format not supported:%d", frame.getPixFmt());
            return false;
    }
    const auto* picture = dynamic_cast<const FFmpegVideoBuffer*>(&frame);
    if (picture == nullptr || picture->_planes[0] == nullptr) return false;
    detectAndSaveResult(format, picture->_planes[0], static_cast<int>(frame.getWidth()),
                        static_cast<int>(frame.getHeight()), picture->_lineSizes[0]);
    return true;
}

void BlackMarginDetector::detectAndSaveResult(int format, const uint8_t* data, int width, int height, int stride) {
    _results.push_back(detect(format, _lineNonBlackThreshold, _pixelBlacknessThreshold, data, width, height, stride));
}

BlackMarginDetector::DetectBlackMarginResult BlackMarginDetector::detect(int format, float lineThreshold,
                                                                         float pixelBlacknessThreshold,
                                                                         const uint8_t* data, int w, int h,
                                                                         int stride) {
    const int bpp = marginBytesPerPixel(format);
    if (bpp == 0 || data == nullptr || w < 1 || h < 1) return {};
    const MarginFrame f{format, data, bpp, w, h, stride, pixelThreshold(pixelBlacknessThreshold)};
    Rect r;
    r.left = marginFindLine(f, kLeft, lineThreshold, 0, w / 2 - 1);
    r.right = marginFindLine(f, kRight, lineThreshold, w / 2, w - 1);
    r.top = marginFindLine(f, kTop, lineThreshold, 0, h / 2 - 1);
    r.bottom = marginFindLine(f, kBottom, lineThreshold, h / 2, h - 1);
    if (r.left <= 0 && r.right + 1 >= w && r.top <= 0 && r.bottom + 1 >= h) return {};
    float scores[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    if (r.left > 0) {
        const float s = marginEdgeScore(f, true, r.left + 1, r.left == 1 ? 0 : r.left - 2);
        if (s < 0.5f) r.left = 0;
        scores[0] = s < 0.5f ? 1.0f : s;
    }
    if (r.right + 1 < w) {
        const float s = marginEdgeScore(f, true, r.right - 1, r.right + 2);
        if (s < 0.5f) r.right = w - 1;
        scores[1] = s < 0.5f ? 1.0f : s;
    }
    if (r.top > 0) {
        const float s = marginEdgeScore(f, false, r.top + 1, r.top == 1 ? 0 : r.top - 2);
        if (s < 0.5f) r.top = 0;
        scores[2] = s < 0.5f ? 1.0f : s;
    }
    if (r.bottom + 1 < h) {
        const float s = marginEdgeScore(f, false, r.bottom - 1, r.bottom + 2);
        if (s < 0.5f) r.bottom = h - 1;
        scores[3] = s < 0.5f ? 1.0f : s;
    }
    DetectBlackMarginResult result;
    result.rect = r;
    result.score = (scores[0] + scores[1] + scores[2] + scores[3]) * 0.25f;
    result.detected = true;
    result.width = w;
    result.height = h;
    return result;
}

bool BlackMarginDetector::rectBefore(const Rect& a, const Rect& b) {
    // Lexicographic over (-left, right, -top, bottom): a total order, and a
    // rectangle inside another differs first in a member that puts it ahead.
    return std::make_tuple(-a.left, a.right, -a.top, a.bottom) < std::make_tuple(-b.left, b.right, -b.top, b.bottom);
}

BlackMarginDetector::DetectBlackMarginResult BlackMarginDetector::getFinalResult() {
    if (_results.empty()) return {};
    if (_results.size() == 1) return _results[0];
    std::stable_sort(
        _results.begin(), _results.end(),
        [](const DetectBlackMarginResult& a, const DetectBlackMarginResult& b) { return rectBefore(a.rect, b.rect); });
    size_t bestStart = 0;
    size_t bestSize = 0;
    for (size_t i = 0; i < _results.size();) {
        size_t j = i;
        while (j < _results.size() && _results[j].rect == _results[i].rect) ++j;
        if (j - i > bestSize) {
            bestStart = i;
            bestSize = j - i;
        }
        i = j;
    }
    float sumSquares = 0;
    for (size_t k = bestStart; k < bestStart + bestSize; ++k) sumSquares += _results[k].score * _results[k].score;
    DetectBlackMarginResult result = _results[bestStart + bestSize - 1];
    const float own = result.score;
    result.score = std::sqrt(sumSquares / static_cast<float>(bestSize));
    if (result.detected) {
        const Rect& r = result.rect;
        result.detected = r.left > 0 || r.top > 0 || r.right < result.width - 1 || r.bottom < result.height - 1;
    }
    VLOGD("detect result, orig score:%f, standard deviation:%f, count:%d, result:[%d,%d,%d,%d]", own, result.score,
          static_cast<int>(bestSize), result.rect.left, result.rect.top, result.rect.right, result.rect.bottom);
    return result;
}

}  // namespace velora
