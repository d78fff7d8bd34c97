#pragma once

// Finds black bars around a video's picture from a few rendered frames: per
// sampled frame a binary search for the first and last picture column and
// row, a contrast check of each found edge, and at the end the rectangle
// seen most often with an RMS score. Driven from the render thread only; no
// lock of its own.

#include <cstdint>
#include <vector>

namespace velora {

class VideoBuffer;

class BlackMarginDetector {
public:
    struct Rect {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
        bool operator==(const Rect&) const = default;
    };
    struct DetectBlackMarginResult {
        Rect rect;
        float score = 0;
        bool detected = false;
        int width = 0;
        int height = 0;
    };
    enum SupportedBufferFormat : int { kUnsupported = 0, kRgb24 = 1, kRgb16 = 2, kRgba = 3 };
    enum Direction : int { kLeft = 0, kRight = 1, kTop = 2, kBottom = 3 };

    BlackMarginDetector(int startTimeUs, int intervalUs, int detectCount, float lineNonBlackThreshold,
                        float pixelBlacknessThreshold);

    bool shouldDetect(const VideoBuffer& frame) const;
    bool detectAndSaveResult(const VideoBuffer& frame);
    void detectAndSaveResult(int format, const uint8_t* data, int width, int height, int stride);
    bool isFinished() const { return static_cast<int>(_results.size()) >= _detectCount; }
    DetectBlackMarginResult getFinalResult();

    static DetectBlackMarginResult detect(int format, float lineThreshold, float pixelBlacknessThreshold,
                                          const uint8_t* data, int width, int height, int stride);
    static int pixelThreshold(float pixelBlacknessThreshold);
    // Sorts rectangles so that equal ones stand together and a nested one
    // comes before the one around it; a strict weak ordering for all.
    static bool rectBefore(const Rect& a, const Rect& b);

    const std::vector<DetectBlackMarginResult>& results() const { return _results; }

private:
    std::vector<DetectBlackMarginResult> _results;
    int _startTimeUs;
    int _intervalUs;
    int _detectCount;
    float _lineNonBlackThreshold;
    float _pixelBlacknessThreshold;
    int64_t _lastSampleTimeUs = 0;
};

}  // namespace velora
