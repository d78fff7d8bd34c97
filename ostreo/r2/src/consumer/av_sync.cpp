#include "ostreo/r2/src/consumer/av_sync.h"

#include <algorithm>
#include <utility>

#include "ostreo/r2/src/consumer/media_player.h"

namespace velora {

AVSync::AVSync(AVSyncBreakCondition* breakCondition, int64_t frameDurationUs, MediaPlayer* player,
               std::shared_ptr<const turbo::Clock> clock)
    : _breakCondition(breakCondition),
      _frameDurationUs(frameDurationUs),
      _mediaPlayer(player),
      _clock(clock ? std::move(clock) : turbo::steadyClock()) {}

int64_t AVSync::waitAtMost(std::unique_lock<std::mutex>& lock, int64_t waitUs) {
    const int64_t startUs = _clock->nowUs();
    const int64_t dueUs = turbo::saturatingAddUs(startUs, waitUs);
    const bool pausedBefore = _paused;
    // Clocks may return early: only the due time or a signal (interrupt,
    // pause, wake, stop) ends the wait.
    while (_clock->nowUs() < dueUs && !_interrupted && !_wake.load() && !(_paused && !pausedBefore) &&
           !(_breakCondition != nullptr && _breakCondition->shouldBreakAvSync())) {
        _clock->waitUntil(_condition, lock, dueUs);
    }
    return turbo::saturatingSubUs(_clock->nowUs(), startUs);
}

uint32_t AVSync::sync(int64_t frameTimeUs, int64_t durationUs, uint32_t bufferFlags) {
    std::unique_lock lock(_mutex);
    bool loopAgain = false;
    int64_t waitedUs = 0;
    int64_t elapsedUs = 0;
    int64_t masterUs = frameTimeUs;
    int64_t diffUs = 0;
    auto breaking = [this] { return _breakCondition != nullptr && _breakCondition->shouldBreakAvSync(); };
    while (true) {
        _remainingWaitUs.store(0);
        if (breaking()) return kDrop;
        const int64_t d = durationUs > 0 ? durationUs : _frameDurationUs;
        if (_interrupted) return kDrop;
        masterUs = _mediaPlayer != nullptr ? _mediaPlayer->getMasterTimeUs() : frameTimeUs;
        // A player without a time source answers below 0: waiting for it
        // would hold the frame until the consumer stops.
        if (masterUs < 0) masterUs = frameTimeUs;
        diffUs = turbo::saturatingSubUs(masterUs, frameTimeUs);
        if ((bufferFlags & kFlagPreRender) != 0 || !_started) {
            _earlyFrameCount = kFarEarlyTolerance;
            _started = true;
            break;
        }
        if (diffUs > 0) {
            _earlyFrameCount = 0;
            break;
        }
        if (diffUs == 0) break;
        const int64_t farEarlyUs = std::max(turbo::saturatingAddUs(d, d), kFarEarlyUs);
        if (diffUs < -farEarlyUs) {
            if (_earlyFrameCount < kFarEarlyTolerance) {
                ++_earlyFrameCount;
                break;
            }
        } else {
            _earlyFrameCount = 0;
        }
        const int64_t earlyUs = -diffUs;
        _started = true;
        if (earlyUs <= d) {
            waitedUs = earlyUs;
            elapsedUs = breaking() ? 0 : waitAtMost(lock, earlyUs);
            break;
        }
        if (breaking()) {
            waitedUs = earlyUs;
            elapsedUs = 0;
            break;
        }
        const int64_t spentUs = waitAtMost(lock, d);
        if (earlyUs >= turbo::saturatingAddUs(d, d) && (bufferFlags & kFlagInterpolated) == 0) loopAgain = true;
        // A stop wakes the wait as well as breaking it: whichever of the two
        // the wait saw first, the waiting frame goes out.
        if (_wake.load() || breaking() || !loopAgain) {
            waitedUs = d;
            elapsedUs = spentUs;
            break;
        }
    }
    if (_paused && _frameDurationUs > kLongFrameUs && waitedUs > 0) {
        const int64_t restUs = waitedUs - elapsedUs;
        if (restUs > 0) _remainingWaitUs.store(restUs);
    }
    _wake.store(false);
    if (_mediaPlayer != nullptr && masterUs > 0 && frameTimeUs > kOutOfSyncStartUs && !breaking() &&
        (diffUs > kOutOfSyncThresholdUs || diffUs < -kOutOfSyncThresholdUs)) {
        _mediaPlayer->videoLatency(static_cast<int32_t>(diffUs / 1000));
        ++_outOfSyncCount;
        _outOfSyncSumUs += diffUs;
    }
    return _remainingWaitUs.load() > 0 ? kDrop : kPresent;
}

}  // namespace velora
