/*
 * Keeps the timing state that decides which real frames may be blended and at what time each
 * in-between frame is shown, and leaves the drawing to the blender. needInterpolate judges a real
 * frame by its flags and its distance from the one before, updateTexture hands over its texture,
 * and interpolateTimeUs moves the clock. Any break in the sequence goes through reset, after which
 * two textures are needed before blending is possible again.
 */
#include "ostreo/d2/gl/gl_video_frame_interpolator.h"

#include <algorithm>
#include <cmath>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/log.h"

namespace d2 {

void GLVideoFrameInterpolator::setTargetFps(float fps) {
    VLOGI("fps:%f, origFps:%f", static_cast<double>(fps), static_cast<double>(_targetFps));
    // Written as a negation so that NaN disables too.
    if (!(fps > 0)) {
        _targetFrameDurationUs = 0;
        _targetFps = 0;
        reset();
        _blender.resetGLObjects();
        return;
    }
    const float rate = std::clamp(fps, kMinTargetFps, kMaxTargetFps);
    const auto duration = static_cast<int64_t>(1000000.0f / rate);
    // Compares durations, not rates: going from 300 to 500 fps clamps to 120 both times, so the
    // clock runs on.
    if (duration != _targetFrameDurationUs) _clockUs = -1;
    _targetFrameDurationUs = duration;
    _targetFps = rate;
}

void GLVideoFrameInterpolator::setPlaybackSpeed(float speed) {
    _playbackSpeed = speed;
    // With an unchanged rate the duration stays equal and the clock is kept; the speed counts from
    // the next interpolateTimeUs on.
    setTargetFps(_targetFps);
}

bool GLVideoFrameInterpolator::needInterpolate(const velora::VideoBuffer& frame) {
    if ((frame.getFlags() & (kFlagPreRender | kFlagDrawnByConsumer)) != 0) {
        reset();
        return false;
    }
    const int64_t timeUs = frame.getTimeUs();
    const int64_t durationUs = frame.getDurationUs();
    if (durationUs > 0 && _lastFrameTimeUs > 0) {
        int64_t intervalUs = 0;
        const bool overflow = __builtin_sub_overflow(timeUs, _lastFrameTimeUs, &intervalUs);
        // Dividing the interval avoids multiplying a huge duration. With 40000 us frames, 200000 /
        // 5 = 40000 passes and 201000 / 5 = 40200 does not.
        if (!overflow && timeUs != _lastFrameTimeUs && intervalUs / kMaxGapInDurations <= durationUs) {
            _lastFrameTimeUs = timeUs;
            return true;
        }
        VLOGI("interval is too long or equal, intervalMs:%d, durationMs:%d", static_cast<int>(intervalUs / 1000),
              static_cast<int>(durationUs / 1000));
        // The frame is still accepted, as the first of a new run.
        reset();
    }
    _lastFrameTimeUs = timeUs;
    return true;
}

void GLVideoFrameInterpolator::updateTexture(const GLFrameBuffer& frame) {
    if (frame.getWidth() == _frameWidth && frame.getHeight() == _frameHeight) {
        _blender.updateTexture(frame.getBoundTexture());
        return;
    }
    if (_frameWidth > 0 || _frameHeight > 0) {
        VLOGI("frame w*h:%d*%d change to w*h:%d*%d", _frameWidth, _frameHeight, frame.getWidth(), frame.getHeight());
    }
    // Must come before the new size is stored, since it zeroes the size. It also clears the frame
    // time, so the next frame has no gap to check.
    reset();
    _frameWidth = frame.getWidth();
    _frameHeight = frame.getHeight();
    _blender.updateTexture(frame.getBoundTexture());
}

int64_t GLVideoFrameInterpolator::interpolateTimeUs(int64_t referenceUs) {
    if (!isEnabled()) return -1;
    int64_t baseUs = referenceUs;
    int64_t distanceUs = 0;
    if (_clockUs >= 0 && !__builtin_sub_overflow(_clockUs, referenceUs, &distanceUs) &&
        distanceUs >= -kClockToleranceUs && distanceUs <= kClockToleranceUs) {
        baseUs = _clockUs;
    } else {
        // An unset clock of -1 ends up here as well, so the first call after a reset logs this.
        VLOGW("interpolated time exceeds limit, ref:%lli, last:%lli", static_cast<long long>(referenceUs),
              static_cast<long long>(_clockUs));
    }
    _clockUs = baseUs + static_cast<int64_t>(static_cast<float>(_targetFrameDurationUs) * _playbackSpeed);
    return _clockUs;
}

bool GLVideoFrameInterpolator::renderInterpolatedFrame(int width, int height, float fraction, GLFrameBuffer* output) {
    return _blender.blendFrames(width, height, fraction, output);
}

void GLVideoFrameInterpolator::reset() {
    _lastFrameTimeUs = kNoTimeUs;
    _frameWidth = 0;
    _frameHeight = 0;
    _clockUs = -1;
    _blender.resetTextures();
}

// 60 fps over 24 fps content gives 2.5, rounded up to 3.
int64_t GLVideoFrameInterpolator::frameBudget(double expectedFps, float targetFps) {
    if (!(expectedFps > 0.001)) return 0;
    return static_cast<int64_t>(std::ceil(static_cast<double>(targetFps) / expectedFps));
}

// n must not be 0. Counting n down from 4 gives 0.25, 0.5, 0.75: equal steps, and n = 1 would
// reach 1.
float GLVideoFrameInterpolator::nextBlendFraction(float blend, int64_t n) {
    return blend + (1.0f - blend) / static_cast<float>(n);
}

}  // namespace d2
