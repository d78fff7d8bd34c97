#pragma once

// The presentation decision of a video consumer: sync compares a frame with
// the player's master clock, holds the render thread until the frame is due,
// and answers whether to present it. The render thread alone calls sync;
// other threads change the flags under _mutex and signal _condition. Waits
// run on an injected clock, so tests drive them by hand.
//
//   if (sync.sync(frame.timeUs, durationUs, frame.flags) == AVSync::kPresent) present(frame);

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/turbo/clock.h"

namespace velora {

class MediaPlayer;

// Asked at the top of every pass and before every wait; true ends waiting.
// Implementations must be callable from the render thread at any time.
class AVSyncBreakCondition {
public:
    virtual bool shouldBreakAvSync() = 0;

protected:
    ~AVSyncBreakCondition() = default;
};

class AVSync {
public:
    // Answers of sync.
    static constexpr uint32_t kDrop = 1;
    static constexpr uint32_t kPresent = 2;
    // Frame flags read here.
    static constexpr uint32_t kFlagPreRender = 0x20;
    static constexpr uint32_t kFlagInterpolated = 0x800;
    // Frames further than this from the master clock after the first
    // kOutOfSyncStartUs of media time are reported as out of sync.
    static constexpr int64_t kOutOfSyncThresholdUs = 50000;
    static constexpr int64_t kOutOfSyncStartUs = 2000000;
    // Only streams of frames longer than this keep a wait cut short by pause.
    static constexpr int64_t kLongFrameUs = 1000000;
    // Frames this far ahead (or two durations, if longer) are "far too early".
    static constexpr int64_t kFarEarlyUs = 2000000;
    // Far-too-early frames in a row shown without waiting.
    static constexpr int32_t kFarEarlyTolerance = 3;

    AVSync(AVSyncBreakCondition* breakCondition, int64_t frameDurationUs, MediaPlayer* player,
           std::shared_ptr<const turbo::Clock> clock);
    AVSync(const AVSync&) = delete;
    AVSync& operator=(const AVSync&) = delete;

    // kPresent when the frame is due (late and on-time frames at once, early
    // ones after waiting), kDrop when interrupted, stopping, or when a wait
    // cut short by pause left time over. A master clock below 0 means the
    // player has no time source: the frame is shown at once.
    uint32_t sync(int64_t frameTimeUs, int64_t durationUs, uint32_t bufferFlags);

    std::mutex _mutex;
    std::condition_variable _condition;
    // Set by the consumer's wake; consumed at the end of every sync.
    std::atomic<bool> _wake{false};
    AVSyncBreakCondition* _breakCondition;
    const int64_t _frameDurationUs;
    MediaPlayer* _mediaPlayer;     // guarded by _mutex
    int32_t _earlyFrameCount = 0;  // guarded by _mutex
    bool _interrupted = false;     // guarded by _mutex
    bool _paused = false;          // guarded by _mutex
    // Wait left over by the latest frame; read without the mutex.
    std::atomic<int64_t> _remainingWaitUs{0};
    bool _started = false;        // guarded by _mutex
    int32_t _outOfSyncCount = 0;  // guarded by _mutex
    int64_t _outOfSyncSumUs = 0;  // guarded by _mutex

private:
    // Waits until waitUs has passed or a signal (interrupt, pause, wake,
    // stop) cuts it short; answers the time spent.
    int64_t waitAtMost(std::unique_lock<std::mutex>& lock, int64_t waitUs);

    std::shared_ptr<const turbo::Clock> _clock;
};

}  // namespace velora
