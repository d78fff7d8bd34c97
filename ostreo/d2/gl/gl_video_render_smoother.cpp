/*
 * Decides frame by frame whether a fade starts or goes on, and blends its steps. init turns the
 * configured duration into a step count, needSmoothRender compares a frame's skip count and time
 * stamp with those of the frame before, startSmoothRender takes the old picture and
 * renderSmoothFrame advances the step. A nonzero _startTexture marks a running fade, and endFade
 * puts it, the size and _currentStep back to their idle values together.
 */
#include "ostreo/d2/gl/gl_video_render_smoother.h"

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace d2 {

void GLVideoRenderSmoother::init(const velora::VeloraSettings* settings, float contentFps) {
    int durationMs = 0;
    if (contentFps >= kMinContentFps) {
        durationMs = settings != nullptr
                         ? settings->getSettingValueInt("vl_video_smooth_render_dur_ms",
                                                        "rw.instance.video_smooth_render_dur_ms",
                                                        "rw.global.video_smooth_render_dur_ms", kDefaultDurationMs)
                         : kDefaultDurationMs;
        // Truncates: 500 ms at 25 fps is 500 / 40 = 12.5, so 12 steps. A duration shorter than one
        // frame gives 0, which isEnabled reports as off.
        _totalSteps = static_cast<int32_t>(static_cast<float>(durationMs) / (1000.0f / contentFps));
        _smoothingDurationUs = static_cast<int64_t>(durationMs) * 1000;
        _frameDurationUs = static_cast<int64_t>(1000000.0 / static_cast<double>(contentFps));
    }
    VLOGI("config durMs:%d, videoFps:%.2f, step:%d", durationMs, static_cast<double>(contentFps), _totalSteps);
}

void GLVideoRenderSmoother::endFade() {
    _blender.resetTextures();
    _width = 0;
    _height = 0;
    _startTexture = 0;
    _currentStep = -1;
}

bool GLVideoRenderSmoother::needSmoothRender(const velora::VideoBuffer& frame) {
    // Both signs of a skip are used up by this call whatever it returns, so a drop counts for the
    // next frame alone and cannot explain a later jump.
    const bool skipped = _consumerSkipped || frame._skipCount != _lastSkipCount;
    _consumerSkipped = false;
    _lastSkipCount = frame._skipCount;
    if ((frame.getFlags() & kFlagPreRender) != 0 || _playbackSpeed - 1.0f <= -0.001f) {
        endFade();
        // With the stamp forgotten too, the next ordinary frame has nothing to be measured against
        // and cannot start a fade.
        _lastFrameTimeUs = kNoTimeUs;
        _lastFrameDurationUs = 0;
        return false;
    }
    const int64_t timeUs = frame.getTimeUs();
    // No difference without a previous frame (the marker would overflow it).
    const bool known = _lastFrameTimeUs != kNoTimeUs;
    int64_t diffUs = 0;
    const bool diffValid = known && !__builtin_sub_overflow(timeUs, _lastFrameTimeUs, &diffUs);
    bool smooth = false;
    if (_startTexture != 0) {
        // A running fade tolerates a gap of up to two frames: at 25 fps, 80 ms still continues and
        // 100 ms ends it. It also ends once all steps are used.
        smooth = diffValid && diffUs <= 2 * _frameDurationUs && _currentStep < _totalSteps;
    } else {
        smooth = skipped && diffValid && _lastFrameDurationUs > 0 && diffUs >= _smoothingDurationUs &&
                 _currentStep < _totalSteps;
    }
    if (smooth) {
        VLOGI("enter lastTimeUs:%lld, currTimeUs:%lld, diffUs:%lld", static_cast<long long>(_lastFrameTimeUs),
              static_cast<long long>(timeUs), static_cast<long long>(diffUs));
    } else {
        endFade();
    }
    _lastFrameTimeUs = timeUs;
    _lastFrameDurationUs = frame.getDurationUs();
    return smooth;
}

void GLVideoRenderSmoother::startSmoothRender(const GLFrameBuffer& from) {
    _width = from.getWidth();
    _height = from.getHeight();
    _startTexture = from.getBoundTexture();
    _blender.setTexture(0, _startTexture);
    // renderSmoothFrame counts up before it blends, so the first blended step is 1, not 0.
    _currentStep = 0;
    VLOGI("buffer w*h:%d*%d", _width, _height);
}

bool GLVideoRenderSmoother::renderSmoothFrame(const GLFrameBuffer& frame, GLFrameBuffer* output) {
    if (_width != 0 && _height != 0 && frame.getWidth() == _width && frame.getHeight() == _height &&
        _currentStep >= 0 && _currentStep < _totalSteps) {
        ++_currentStep;
        // The range check above implies _totalSteps is at least 1, so the division is defined.
        // Squaring gives a slow start: step 6 of 12 yields 0.25, step 12 yields 1.
        const float step = static_cast<float>(_currentStep) / static_cast<float>(_totalSteps);
        _lastFraction = step * step;
        VLOGD("step:%d, fraction:%.2f, buffer w*h:%d*%d", _currentStep, static_cast<double>(_lastFraction),
              frame.getWidth(), frame.getHeight());
        _blender.setTexture(1, frame.getBoundTexture());
        return _blender.blendFrames(frame.getWidth(), frame.getHeight(), _lastFraction, output);
    }
    VLOGI("reset, inBuffer w*h:%d*%d", frame.getWidth(), frame.getHeight());
    endFade();
    _lastFrameTimeUs = kNoTimeUs;
    _lastFrameDurationUs = 0;
    return false;
}

void GLVideoRenderSmoother::reset() {
    // Configuration, playback speed and the last skip count survive a reset.
    endFade();
    _lastFrameTimeUs = kNoTimeUs;
    _lastFrameDurationUs = 0;
}

}  // namespace d2
