#pragma once

// Softens a jump in the picture: when pictures were left out (by the decoding
// side, whose count each picture carries, or by the consumer, which notes
// its own drops) and the presentation time jumps forward by at least the
// configured duration (500 ms by default), the following frames fade from
// the last frame shown before the jump into the new ones over that duration,
// with the squared step fraction. A jump in the stamps alone (a stream whose
// clock restarts) leaves nothing out and is shown picture for picture.
// Render thread only, with the consumer's GL context current for the
// texture and blend calls.
//
//   smoother.init(settings, 25.0f);              // 12 steps of 40 ms
//   if (smoother.needSmoothRender(frame)) {
//       if (!smoother.hasStartedSmoothRender()) smoother.startSmoothRender(previous);
//       // draw the frame into `current`, then:
//       smoother.renderSmoothFrame(current, &output);
//   }

#include <cstdint>
#include <limits>

#include "ostreo/d2/gl/gl_video_frame_blender.h"

namespace velora {
class VeloraSettings;
class VideoBuffer;
}  // namespace velora

namespace d2 {

class GLFrameBuffer;

class GLVideoRenderSmoother {
public:
    static constexpr int kDefaultDurationMs = 500;
    // Content slower than this is never smoothed.
    static constexpr float kMinContentFps = 10.0f;
    static constexpr uint32_t kFlagPreRender = 0x20;
    static constexpr int64_t kNoTimeUs = std::numeric_limits<int64_t>::min();

    // Reads the duration from the settings (null: the default) when the
    // content rate is at least 10 fps; otherwise smoothing stays off.
    void init(const velora::VeloraSettings* settings, float contentFps);
    bool isEnabled() const { return _totalSteps > 0; }
    bool hasStartedSmoothRender() const { return _startTexture != 0; }
    void setPlaybackSpeed(float speed) { _playbackSpeed = speed; }

    // Whether this frame starts or continues a fade.
    bool needSmoothRender(const velora::VideoBuffer& frame);
    // The consumer dropped a picture before it reached needSmoothRender.
    void noteSkippedPicture() { _consumerSkipped = true; }
    // The frame buffer holding the picture shown before the jump.
    void startSmoothRender(const GLFrameBuffer& from);
    // Blends the next step into output; false (and the fade ends) when the
    // frame does not fit the fade.
    bool renderSmoothFrame(const GLFrameBuffer& frame, GLFrameBuffer* output);
    void reset();
    void resetGLObjects() { _blender.resetGLObjects(); }

    int32_t totalSteps() const { return _totalSteps; }
    int32_t currentStep() const { return _currentStep; }
    int64_t smoothingDurationUs() const { return _smoothingDurationUs; }
    int64_t frameDurationUs() const { return _frameDurationUs; }
    float lastFraction() const { return _lastFraction; }
    const GLVideoFrameBlender& blender() const { return _blender; }

private:
    void endFade();

    int32_t _totalSteps = 0;
    int32_t _currentStep = -1;
    int64_t _smoothingDurationUs = 0;
    int64_t _lastFrameTimeUs = kNoTimeUs;
    int64_t _lastFrameDurationUs = 0;
    int64_t _frameDurationUs = 0;
    float _playbackSpeed = 1.0f;
    int32_t _width = 0;
    int32_t _height = 0;
    uint32_t _startTexture = 0;
    float _lastFraction = 0;
    // The skip count of the last frame seen, and whether the consumer
    // dropped a picture since.
    uint32_t _lastSkipCount = 0;
    bool _consumerSkipped = false;
    GLVideoFrameBlender _blender;
};

}  // namespace d2
