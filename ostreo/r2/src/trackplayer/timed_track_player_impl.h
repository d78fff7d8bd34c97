#pragma once

// Presentation timing of the video track player: play and pre-render steps on
// the shared looper "velora_TimePlayer" (never two pending of a kind), and the
// offset that maps a wall clock to media time when no media clock exists.
// play, pause, stop and setTimeSource come from the player core's thread; the
// steps run on the looper thread; the time-source state has its own mutex.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/r2/src/trackplayer/time_source.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {

class TimedTrackPlayerImpl {
public:
    static const int32_t TASK_QUEUE_EVENT_ID_PLAY;
    static const int32_t TASK_QUEUE_EVENT_ID_PRERENDER;

    explicit TimedTrackPlayerImpl(const TrackPlayerContext& context);
    virtual ~TimedTrackPlayerImpl();
    TimedTrackPlayerImpl(const TimedTrackPlayerImpl&) = delete;
    TimedTrackPlayerImpl& operator=(const TimedTrackPlayerImpl&) = delete;

    int32_t init() { return 0; }
    bool start();
    // Detaches the queue for good (pending steps dropped), back to the wall clock.
    void stop();
    bool play();
    bool pause();
    bool isTimedPlaying() const { return _playing.load(); }

    void postPlay(int64_t delayUs);
    void postPreRender(int64_t delayUs);

    void setTimeSource(turbo::refcount_ptr<TimeSource> timeSource);
    void setTimeSourceInternally(turbo::refcount_ptr<TimeSource> timeSource);
    turbo::refcount_ptr<TimeSource> getTimeSource() const;
    // Media time of the current clock; for a wall clock the offset-mapped
    // time, or `fallbackUs` before the first synchronisation.
    int64_t getTimeSourceReferenceUs(int64_t fallbackUs) const;
    bool isTimeSourcePlayedTimeValid();
    void setDefaultPlayedTimeUs(int64_t timeUs);
    void synchronizeWithTimeSourceIfNeeded(int64_t mediaTimeUs, int64_t frameDurationUs, int64_t presentationDelayUs);
    void resetTimeSourceValues();
    void setResyncPending();

protected:
    virtual void onPreRender() {}
    virtual void onPlay() {}
    virtual void onTimeSourceChanged() {}
    virtual void onEndOfStream() {}
    virtual void onErrorOfStream(int32_t code) { (void)code; }
    virtual void onSeekCompleted() {}
    virtual void onSeekOver(int64_t timeUs) { (void)timeUs; }
    virtual void onSeekPreRender(int64_t timeUs) { (void)timeUs; }
    virtual void onFirstPlay(int64_t timeUs) { (void)timeUs; }

    turbo::TaskQueue& timedQueue() { return _taskQueue; }
    // Drops pending steps and refuses new ones; the owner's destructor calls it
    // before its members go.
    void detachTimedQueue();

private:
    void changeTimeSource(turbo::refcount_ptr<TimeSource> timeSource);

    turbo::refcount_ptr<TimeSource> _timeSource;
    turbo::refcount_ptr<TimeSource> _systemTimeSource;
    mutable std::mutex _timeSourceMutex;
    bool _resyncPending = false;
    int64_t _timeOffsetUs = 0;
    int64_t _lastMediaTimeUs = 0;
    std::atomic<bool> _playing{false};
    std::atomic<bool> _detached{false};
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

}  // namespace velora
