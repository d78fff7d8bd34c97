/*
 * Holds a frame until the master clock reaches its time, and counts frames that come too late.
 * Each pass of the loop checks the reasons to stop, reads the clock again and waits for the
 * remaining time, so an early wake-up only leads to a new calculation.
 */
#include "ostreo/r2/src/av_sync.h"

#include <utility>

#include "ostreo/r2/src/media_player.h"

namespace velora {

AVSync::AVSync(AVSyncBreakCondition* breakCondition, int64_t frameDurationUs, MediaPlayer* player,
               std::shared_ptr<const turbo::Clock> clock)
    : _breakCondition(breakCondition),
      _frameDurationUs(frameDurationUs),
      _mediaPlayer(player),
      _clock(clock ? std::move(clock) : turbo::steadyClock()) {}

void AVSync::sync(int64_t frameTimeUs, int64_t /*durationUs*/, uint32_t /*bufferFlags*/) {
    std::unique_lock lock(_mutex);
    _firstSync = false;
    while (true) {
        if (_breakCondition != nullptr && _breakCondition->shouldBreakAvSync()) break;
        // An interruption is tested first and leaves the wake flag set for a later call; otherwise
        // the exchange consumes it.
        if (_interrupted || _wake.exchange(false)) break;
        if (_mediaPlayer == nullptr) break;
        const int64_t masterUs = _mediaPlayer->getMasterTimeUs();
        if (masterUs < 0) break;
        const int64_t waitUs = turbo::saturatingSubUs(frameTimeUs, masterUs);
        if (waitUs <= 0) {
            // With a frame at 3000000 and the master at 3080000, waitUs is -80000: the frame is 80
            // ms late, over the 50 ms limit, so the count rises by one and the sum by 80000. A
            // frame late by 50 ms or less resets only the streak.
            if (frameTimeUs > kOutOfSyncStartUs && -waitUs > kOutOfSyncThresholdUs) {
                ++_outOfSyncCount;
                _outOfSyncSumUs += -waitUs;
                ++_lateFrameStreak;
            } else {
                _lateFrameStreak = 0;
            }
            break;
        }
        // A paused player keeps the wait of a long frame for when it resumes.
        if (_paused && _frameDurationUs > kLongFrameUs) _remainingWaitUs.store(waitUs);
        _clock->waitUntil(_condition, lock, turbo::saturatingAddUs(_clock->nowUs(), waitUs));
    }
    _remainingWaitUs.store(0);
}

}  // namespace velora
