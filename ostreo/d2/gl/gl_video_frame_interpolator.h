#pragma once

// High-frame-rate rendering: raises the presented rate of slow content to a
// target rate (5 to 120 fps). Between two real frames the consumer presents
// cross-fades from the previous frame to the newest one, each on its own
// point of an interpolated clock that advances one target frame duration
// (scaled by the playback speed) per presentation. Render thread only, with
// the consumer's GL context current for the texture and blend calls.
//
//   if (interpolator.needInterpolate(frame)) {
//       interpolator.updateTexture(drawn);        // the newest real frame
//       // per in-between frame:
//       slot = interpolator.interpolateTimeUs(frame.getTimeUs());
//       interpolator.renderInterpolatedFrame(w, h, blend, &output);
//   }

#include <cstdint>
#include <limits>

#include "ostreo/d2/gl/gl_video_frame_blender.h"

namespace velora {
class VideoBuffer;
}

namespace d2 {

class GLFrameBuffer;

class GLVideoFrameInterpolator {
public:
    static constexpr float kMinTargetFps = 5.0f;
    static constexpr float kMaxTargetFps = 120.0f;
    // The interpolated clock starts again from the reference beyond this.
    static constexpr int64_t kClockToleranceUs = 200000;
    // A gap between real frames above this many frame durations restarts.
    static constexpr int64_t kMaxGapInDurations = 5;
    static constexpr uint32_t kFlagPreRender = 0x20;
    // Set by the video consumer on a frame it has drawn.
    static constexpr uint32_t kFlagDrawnByConsumer = 0x1000;
    static constexpr int64_t kNoTimeUs = std::numeric_limits<int64_t>::min();

    // fps <= 0 disables and releases the GL objects; other rates are clamped
    // to 5..120.
    void setTargetFps(float fps);
    void setPlaybackSpeed(float speed);
    bool isEnabled() const { return _targetFrameDurationUs > 0; }
    float getTargetFps() const { return _targetFps; }
    int64_t getTargetFrameDurationUs() const { return _targetFrameDurationUs; }
    float getPlaybackSpeed() const { return _playbackSpeed; }

    // Bookkeeping of the real frames; false for frames that must not be
    // blended from (pre-render frames, frames drawn before).
    bool needInterpolate(const velora::VideoBuffer& frame);
    // Registers the frame buffer holding the newest real frame.
    void updateTexture(const GLFrameBuffer& frame);
    bool canInterpolate() const { return _blender.canBlend(); }
    // Advances the interpolated clock from the reference time; -1 when
    // disabled.
    int64_t interpolateTimeUs(int64_t referenceUs);
    int64_t getInterpolatedClockTimeUs() const { return _clockUs; }
    void resetInterpolatedClockTimeUs(int64_t timeUs) { _clockUs = timeUs; }
    bool renderInterpolatedFrame(int width, int height, float fraction, GLFrameBuffer* output);
    void reset();
    void resetGLObjects() { _blender.resetGLObjects(); }

    // The consumer's loop of in-between frames: it may show up to
    // ceil(target / expected) of them, and each one moves the blend a
    // 1/n share of the way left towards the new frame.
    static int64_t frameBudget(double expectedFps, float targetFps);
    static float nextBlendFraction(float blend, int64_t n);

    int64_t lastFrameTimeUs() const { return _lastFrameTimeUs; }
    int32_t frameWidth() const { return _frameWidth; }
    int32_t frameHeight() const { return _frameHeight; }
    const GLVideoFrameBlender& blender() const { return _blender; }

private:
    int64_t _clockUs = -1;
    int64_t _targetFrameDurationUs = 0;
    float _targetFps = 0;
    float _playbackSpeed = 1.0f;
    int32_t _frameWidth = 0;
    int32_t _frameHeight = 0;
    int64_t _lastFrameTimeUs = kNoTimeUs;
    GLVideoFrameBlender _blender;
};

}  // namespace d2
