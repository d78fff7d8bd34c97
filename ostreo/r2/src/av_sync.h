#pragma once

// The audio/video synchroniser of a video consumer: holds a frame on the
// render thread until it is due against the player's master clock. The render
// thread calls sync; other threads change the flags under _mutex and signal
// _condition (the wake flag is set without the mutex). Waits run on an
// injected clock, so tests drive them by hand.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/turbo/clock.h"

namespace velora {

class MediaPlayer;

// Asked before and after every wait; true ends the wait at once.
// Implementations must be callable from the render thread at any time.
class AVSyncBreakCondition {
public:
    virtual bool shouldBreakAvSync() = 0;

protected:
    ~AVSyncBreakCondition() = default;
};

class AVSync {
public:
    // Frames further than this from the master clock after the first
    // kOutOfSyncStartUs of media time count as out of sync.
    static constexpr int64_t kOutOfSyncThresholdUs = 50000;
    static constexpr int64_t kOutOfSyncStartUs = 2000000;
    static constexpr int64_t kLongFrameUs = 1000000;

    AVSync(AVSyncBreakCondition* breakCondition, int64_t frameDurationUs, MediaPlayer* player,
           std::shared_ptr<const turbo::Clock> clock);
    AVSync(const AVSync&) = delete;
    AVSync& operator=(const AVSync&) = delete;

    // Returns when the frame at frameTimeUs is due on the master clock, at
    // once when the break condition answers true, when interrupted, when the
    // wake flag is set (it is consumed) or when no master clock is bound.
    void sync(int64_t frameTimeUs, int64_t durationUs, uint32_t bufferFlags);

    std::mutex _mutex;
    std::condition_variable _condition;
    std::atomic<bool> _wake{false};
    AVSyncBreakCondition* _breakCondition;
    const int64_t _frameDurationUs;
    MediaPlayer* _mediaPlayer;  // guarded by _mutex
    int32_t _lateFrameStreak = 0;
    bool _interrupted = false;  // guarded by _mutex
    bool _paused = false;       // guarded by _mutex
    // Remaining wait of the latest frame; read without the mutex.
    std::atomic<int64_t> _remainingWaitUs{0};
    bool _firstSync = true;
    int32_t _outOfSyncCount = 0;  // guarded by _mutex
    int64_t _outOfSyncSumUs = 0;  // guarded by _mutex

private:
    std::shared_ptr<const turbo::Clock> _clock;
};

}  // namespace velora
