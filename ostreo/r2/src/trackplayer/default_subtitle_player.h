#pragma once

// The subtitle track player: pulls decoded subtitles from the selected
// subtitle track, waits until the master clock reaches each start (plus the
// time offset), hands text to the application's "NOTIFY_SUBTITLE" action and
// bitmaps to the buffer source the video consumer draws from, and clears them
// at their end. Everything that waits or presents runs on the player's own
// looper "velora_SPlayer"; public calls come from the player core's threads;
// the buffer source is read by the video consumer's render thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/r2/src/trackplayer/time_source.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace r2 {
class IVeloraAction;
}

namespace velora {

// The bitmap subtitle visible in a frame's time span; thread-safe.
class SubtitleBufferSource {
public:
    virtual ~SubtitleBufferSource() = default;
    virtual turbo::refcount_ptr<MediaBuffer> getSubtitleBufferForTimeSpan(int64_t fromUs, int64_t toUs) = 0;
};

class SubtitleTrackPlayer : public MediaTrackPlayer {
public:
    explicit SubtitleTrackPlayer(TrackPlayerContext context) : MediaTrackPlayer(nullptr, nullptr, std::move(context)) {}

    virtual void setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) = 0;
    virtual void setTimeOffsetUs(int64_t offsetUs) = 0;
    // A subtitle player hands nothing out through the buffer-source interface.
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override { return nullptr; }
    virtual std::shared_ptr<SubtitleBufferSource> getSubtitleBufferSource() { return nullptr; }
};

class DefaultSubtitlePlayer : public SubtitleTrackPlayer {
public:
    using TextMap = std::map<std::string, std::string>;

    static const int32_t TASK_QUEUE_EVENT_ID_PLAY;
    static const int32_t TASK_QUEUE_EVENT_ID_CLEAR;
    static constexpr int64_t kUnsetStartUs = INT64_MIN;
    static constexpr int64_t kClockWaitRetryUs = 20000;
    static constexpr int64_t kWaitSliceUs = 50000;
    static constexpr int kMaxMergedBuffers = 10;

    class SubtitleBufferSourceImpl : public SubtitleBufferSource {
    public:
        explicit SubtitleBufferSourceImpl(int64_t offsetUs) : _timeOffsetUs(offsetUs) {}
        turbo::refcount_ptr<MediaBuffer> getSubtitleBufferForTimeSpan(int64_t fromUs, int64_t toUs) override;

        std::mutex _mutex;
        turbo::refcount_ptr<MediaBuffer> _buffer;
        int64_t _timeOffsetUs = 0;
    };

    explicit DefaultSubtitlePlayer(std::string instanceId, TrackPlayerContext context = TrackPlayerContext::defaults());
    ~DefaultSubtitlePlayer() override;

    int32_t init() override { return 0; }
    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    bool isPlaying() const override;
    bool seekTo(int64_t timeUs, bool precise) override;
    void resetTimeSourceValues(bool resetAll) override;
    void onTrackSet(const std::shared_ptr<MediaTrack>& oldTrack, const std::shared_ptr<MediaTrack>& newTrack) override;
    void setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) override;
    void setTimeOffsetUs(int64_t offsetUs) override;
    std::shared_ptr<SubtitleBufferSource> getSubtitleBufferSource() override;

private:
    enum WaitResult { kWaitReached = 0, kWaitInterrupted = 1, kWaitNotPlaying = 2 };

    void postPlay(int64_t delayUs);
    void onPlay();
    // wakesSeen: the wake count when the wait's task was decided on; any wake
    // since then interrupts, even one that came before the wait began.
    WaitResult syncToTimeUs(int64_t targetUs, uint64_t wakesSeen);
    uint64_t wakeCount() const;
    void renderSubtitle(const turbo::refcount_ptr<MediaBuffer>& buffer);
    void clearSubtitle(int64_t timeUs);
    void delayClearSubtitle(int64_t hideAtUs);
    void onDelayedClear(int64_t hideAtUs, MediaBuffer* shown, uint64_t wakesAtPost);
    void onStartTask();
    void onResetTask();
    void onTrackChangeTask(bool bitmapTrack);
    void onOffsetTask();
    void onStopFinalizer();
    void dropBuffers();
    void setPlaying(bool playing);
    // Cuts a timed wait short; the waiter re-judges its step.
    void wake();
    std::shared_ptr<r2::IVeloraAction> action();
    int64_t clockNowUs() const;
    std::shared_ptr<SubtitleBufferSourceImpl> bufferSource() const;

    bool _playing = false;  // under _mutex
    mutable std::mutex _timeSourceMutex;
    turbo::refcount_ptr<TimeSource> _timeSource;
    // Looper-only state.
    turbo::refcount_ptr<MediaBuffer> _currentBuffer;
    turbo::refcount_ptr<MediaBuffer> _nextBuffer;
    int64_t _resetCount = 0;
    int64_t _seekDoneCount = 0;
    std::shared_ptr<r2::IVeloraAction> _subtitleAction;

    const std::string _instanceId;
    mutable std::mutex _mutex;
    std::condition_variable _condition;
    uint64_t _wakeCount = 0;  // under _mutex
    std::atomic<int64_t> _timeOffsetUs{0};
    mutable std::mutex _sourceMutex;
    std::shared_ptr<SubtitleBufferSourceImpl> _bufferSource;
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

}  // namespace velora
