#pragma once

// How fast the renderer really gets through frames, the content's frame
// duration estimated from presentation times, and from both a drop ratio that
// accrues as credit per shown frame: each whole unit of credit drops one
// frame. No lock: one thread at a time (the render thread).
//
//   calculator.onRenderStart(frame.ptsUs);
//   if (calculator.checkDropFrame()) { calculator.onRenderEnd(true); return; }
//   calculator.onSyncStart(); sync(); calculator.onSyncEnd();
//   calculator.onRenderEnd(false);

#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/turbo/clock.h"

namespace d2 {

class RenderFpsCalculator {
public:
    static constexpr int32_t kWindowFrames = 120;
    static constexpr size_t kIntervalCount = 6;

    // maxRefreshRate 0 takes the platform's.
    explicit RenderFpsCalculator(std::shared_ptr<const turbo::Clock> clock = nullptr, float maxRefreshRate = 0);

    void onRenderStart(int64_t presentationTimeUs);
    void onRenderEnd(bool dropped);
    void onSyncStart();
    void onSyncEnd();
    // The drop decision for the frame just started.
    bool checkDropFrame();
    float calcDropFrameRatio();
    bool isRenderingInLowFps() const { return _estimatedRenderFps > 0 && _estimatedRenderFps < 30.0f; }
    bool isDroppingFrames() const { return _dropRate >= 1.0f; }
    float getExpectedRenderFps() const { return _expectedRenderFps; }
    float getEstimatedRenderFps() const { return _estimatedRenderFps; }
    void setPlaybackSpeed(float speed);
    void resetCachedValues();
    void calcFrameDuration(int64_t presentationTimeUs);

    int64_t frameDurationUs() const { return _frameDurationUs; }
    float expectedDropFrameRatio() const { return _expectedDropFrameRatio; }

private:
    struct Window {
        int32_t startedFrames = 0;
        int32_t droppedFrames = 0;
        int64_t busyUs = 0;
        int64_t renderStartUs = 0;
        int64_t syncStartUs = 0;
        int64_t lastPresentationUs = -1;
    };

    int64_t now() const { return _clock->nowUs(); }

    std::shared_ptr<const turbo::Clock> _clock;
    float _maxRefreshRate;
    Window _measure;
    Window _fresh;
    float _dropRate = 0;
    float _expectedRenderFps = 0;
    float _estimatedRenderFps = 0;
    float _expectedDropFrameRatio = 0;
    float _playbackSpeed = 1.0f;
    int64_t _lastRenderEndUs = 0;
    int64_t _frameDurationUs = 0;
    std::vector<int64_t> _intervals;
    int32_t _failedEstimations = 0;
};

}  // namespace d2
