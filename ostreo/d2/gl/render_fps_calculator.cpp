/*
 * Works out from render timing how many frames to drop so that a slow renderer keeps up with the
 * stream. Presentation times give the frame duration, and time spent rendering gives the reachable
 * rate. The ratio of the two builds up as credit, and checkDropFrame spends one unit per dropped
 * frame. Two windows record the same events, so when one is retired the other already holds recent
 * history.
 */
#include "ostreo/d2/gl/render_fps_calculator.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ostreo/d2/platform/platform_utils.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

constexpr int64_t kMinIntervalUs = 2001;
constexpr int64_t kIntervalToleranceUs = 500;
constexpr int32_t kMaxFailedEstimations = 4;
constexpr int64_t kRecentRenderUs = 99999;
constexpr float kMaxExpectedFps = 500.0f;
constexpr float kMinEstimatedFps = 10.0f;

}  // namespace

RenderFpsCalculator::RenderFpsCalculator(std::shared_ptr<const turbo::Clock> clock, float maxRefreshRate)
    : _clock(clock ? std::move(clock) : turbo::steadyClock()),
      _maxRefreshRate(maxRefreshRate > 0 ? maxRefreshRate : PlatformUtils::getMaxRefreshRate()) {
    _intervals.reserve(kIntervalCount);
}

void RenderFpsCalculator::calcFrameDuration(int64_t presentationTimeUs) {
    if (_measure.lastPresentationUs < 0 || _failedEstimations > kMaxFailedEstimations) return;
    const int64_t delta = presentationTimeUs - _measure.lastPresentationUs;
    if (delta < kMinIntervalUs) return;
    if (_intervals.size() < kIntervalCount) {
        _intervals.push_back(delta);
        return;
    }
    // Slots keep being refreshed after a duration is found, so the estimate that follows a reset
    // uses recent intervals.
    _intervals[static_cast<size_t>(_measure.startedFrames) % _intervals.size()] = delta;
    if (_frameDurationUs > 0) return;
    const auto n = static_cast<int64_t>(_intervals.size());
    for (const int64_t candidate : _intervals) {
        int64_t count = 0;
        int64_t sum = 0;
        bool agreed = false;
        for (const int64_t value : _intervals) {
            if (std::llabs(value - candidate) > kIntervalToleranceUs) continue;
            ++count;
            sum += value;
            // Half of the intervals must lie within the tolerance of the candidate: of 10, 5 give
            // 50 and pass, 4 give 40 and do not. The average covers just those counted up to that
            // point.
            if (count * 100 / n > 49) {
                agreed = true;
                break;
            }
        }
        if (!agreed) continue;
        const int64_t average = sum / count;
        if (average == 0) continue;
        if (average < 0) break;
        _frameDurationUs = average;
        _failedEstimations = 0;
        return;
    }
    _intervals.clear();
    ++_failedEstimations;
}

void RenderFpsCalculator::onRenderStart(int64_t presentationTimeUs) {
    if (_fresh.startedFrames >= kWindowFrames) {
        // The reset comes first because it computes a ratio from the window about to be replaced.
        resetCachedValues();
        _measure = _fresh;
        _fresh = Window{};
    }
    // Has to run before the loop below overwrites the previous frame's presentation time.
    calcFrameDuration(presentationTimeUs);
    const int64_t nowUs = now();
    for (Window* window : {&_measure, &_fresh}) {
        ++window->startedFrames;
        window->renderStartUs = nowUs;
        window->lastPresentationUs = presentationTimeUs;
    }
}

void RenderFpsCalculator::onRenderEnd(bool dropped) {
    const int64_t nowUs = now();
    for (Window* window : {&_measure, &_fresh}) {
        window->busyUs += nowUs - window->renderStartUs;
        if (dropped) ++window->droppedFrames;
    }
    if (!dropped) _lastRenderEndUs = nowUs;
}

void RenderFpsCalculator::onSyncStart() {
    const int64_t nowUs = now();
    _measure.syncStartUs = nowUs;
    _fresh.syncStartUs = nowUs;
}

void RenderFpsCalculator::onSyncEnd() {
    const int64_t nowUs = now();
    // Takes the synchronisation wait out of the busy time: 12 ms of rendering that includes a 4 ms
    // wait counts as 8 ms.
    _measure.busyUs -= nowUs - _measure.syncStartUs;
    _fresh.busyUs -= nowUs - _fresh.syncStartUs;
}

float RenderFpsCalculator::calcDropFrameRatio() {
    if (_measure.startedFrames < 6 || _frameDurationUs <= 0) {
        _dropRate = 0;
        return 0;
    }
    float estimated = 0;
    const int32_t shown = _measure.startedFrames - _measure.droppedFrames - 1;
    if (_measure.startedFrames > _measure.droppedFrames && shown > 0) {
        const int64_t average = _measure.busyUs / shown;
        estimated = average > 0 ? 1000000.0f / static_cast<float>(average) : 0.0f;
        _estimatedRenderFps = estimated;
    }
    const float expected = 1000000.0f / static_cast<float>(_frameDurationUs) * _playbackSpeed;
    _expectedRenderFps = expected;
    const float busySeconds = static_cast<float>(_measure.busyUs) / 1000000.0f;
    if (busySeconds > 0) _dropRate = static_cast<float>(_measure.droppedFrames) / busySeconds;
    if (std::fabs(estimated) <= 0.001f || std::fabs(expected) <= 0.001f || expected - estimated < 1.0f) return 0;
    // The ratio is drops per frame shown. A 20000 us duration at speed 1 expects 50 fps; 40000 us
    // of work per frame allows 25, so with a 60 Hz display it is 50 / 25 - 1 = 1, or 1.002 after
    // the addition below.
    float ratio =
        std::min(expected, kMaxExpectedFps) / std::min(_maxRefreshRate, std::max(estimated, kMinEstimatedFps)) - 1.0f;
    if (ratio > 0) ratio += 0.002f;
    return std::max(ratio, 0.0f);
}

bool RenderFpsCalculator::checkDropFrame() {
    // With a ratio of 1.002, calls alternate between adding credit and dropping. If the last shown
    // frame ended too long ago, the frame is kept and the credit goes on growing.
    if (_expectedDropFrameRatio >= 1.0f && (_lastRenderEndUs == 0 || now() - _lastRenderEndUs <= kRecentRenderUs)) {
        _expectedDropFrameRatio -= 1.0f;
        return true;
    }
    _expectedDropFrameRatio += calcDropFrameRatio();
    return false;
}

void RenderFpsCalculator::resetCachedValues() {
    // Clears a backlog far above the current ratio. The call also writes the expected and
    // estimated rates and needs the frame duration, so those are zeroed only afterwards.
    if (_expectedDropFrameRatio > calcDropFrameRatio() + 1.5f) {
        _expectedDropFrameRatio = 0;
        VLOGI("reset mExpectedDropFrameRatio");
    }
    _expectedRenderFps = 0;
    _estimatedRenderFps = 0;
    _lastRenderEndUs = 0;
    _frameDurationUs = 0;
}

void RenderFpsCalculator::setPlaybackSpeed(float speed) {
    // A nearly equal speed returns early and keeps the collected history.
    if (std::fabs(_playbackSpeed - speed) <= 0.001f) return;
    _playbackSpeed = speed;
    _intervals.clear();
    _measure = Window{};
    _fresh = Window{};
    resetCachedValues();
}

}  // namespace d2
