#pragma once

// The player of the selected audio track, in pull mode: the audio output's
// render thread calls getMediaBuffer, which presents the track's next decoded
// buffer, moves the media clock (less the output latency; where the output
// measures it at each pull, the clock reads the sample being heard) and reports first
// play, seek completion, play target, end and errors. It is the master clock
// whenever the media has audio. Control calls come from the player core's
// thread; consumer errors are reported from the default looper.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {

class DefaultAudioPlayer : public AudioTrackPlayer, private MediaTrack::AudioCheckPoint {
public:
    DefaultAudioPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<AudioConsumer> consumer,
                       TrackPlayerContext context = TrackPlayerContext::defaults());
    ~DefaultAudioPlayer() override;

    int32_t init() override;
    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    bool isPlaying() const override;
    bool seekTo(int64_t timeUs, bool precise) override;
    void onCollectStat(const std::shared_ptr<VeloraStat>& stat) override;
    void onTrackSet(const std::shared_ptr<MediaTrack>& oldTrack, const std::shared_ptr<MediaTrack>& newTrack) override;
    void onConsumerError(int32_t code, const std::string& message) override;

    void setVolume(float left, float right) override;
    virtual void setRate(float rate);
    // The audio output's pull, on its render thread; markers pass through.
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override;
    // The media clock, never before 0 and, where the output measures its
    // latency, never past the end of what it was given: a device that stalls
    // plays nothing meanwhile.
    int64_t getTimeSourceUs() const override;
    void resetTimeSourceValues(bool resetLastPlayed) override;
    void onFlush() override;

    // How far the clock may stray from a measured heard time before it is
    // set to it: above the jitter of a device's delay report, well under
    // what a viewer sees as lip sync.
    static constexpr int64_t kMeasuredClockToleranceUs = 4000;
    // With setBridgesLateStart, audio that starts this much or more after the
    // play's start (media time 0 or a seek's target) is preceded by silence,
    // in pieces of at most kSilencePieceUs, so that the clock runs from the
    // start.
    static constexpr int64_t kSilenceGapUs = 50000;
    static constexpr int64_t kSilencePieceUs = 20000;

    // Before start, by an owner whose media times start at 0 where the
    // first of its pictures and sound starts (the data source's are).
    void setBridgesLateStart(bool bridges);

    uint32_t getSeekState() const { return _seekState.load(); }
    int64_t getMaxNoDataDurationUs() const {
        std::lock_guard lock(_noDataMutex);
        return _maxNoDataDurationUs;
    }
    int64_t getMaxNoDataCount() const {
        std::lock_guard lock(_noDataMutex);
        return _maxNoDataCount;
    }

private:
    // Holds the consumer for the caller's scope, after any exchange finished.
    struct ConsumerHold {
        turbo::refcount_ptr<MediaConsumer> holder;
        AudioConsumer* operator->() const { return static_cast<AudioConsumer*>(holder.get()); }
        explicit operator bool() const { return static_cast<bool>(holder); }
    };
    ConsumerHold audioConsumer() const { return ConsumerHold{getConsumer()}; }
    bool checkDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer);
    // Sets the clock by a buffer at `timeUs` that is heard `latencyUs` from now.
    void followMeasuredLatency(int64_t timeUs, int64_t latencyUs);
    // The track's next buffer, or silence ahead of data that starts late.
    turbo::refcount_ptr<MediaBuffer> nextBuffer(MediaTrack& track);
    // Ends an open no-data run at `nowUs`, keeping it when it is the longest.
    void closeNoDataRun(int64_t nowUs);
    void _notifyObserverErrorOfStream(int32_t code);

    mutable std::mutex _stateMutex;
    bool _playing = false;
    uint32_t _playedCount = 0;
    std::atomic<uint32_t> _seekState{0};
    int64_t _renderLatencyUs = 0;
    int64_t _lastLatencyUpdateUs = 0;
    bool _latencyKnown = false;  // the consumer's latency has been read once
    // Media time of the end of the newest buffer handed to a measuring
    // output; INT64_MAX when none since the last reset.
    std::atomic<int64_t> _handedEndUs{INT64_MAX};
    // Where the silence before late data starts (the play's start or a
    // seek's target) until the first data buffer; -1 once data came.
    std::atomic<int64_t> _silenceFromUs{-1};
    std::atomic<bool> _bridgesLateStart{false};
    std::atomic<bool> _dropHeld{false};          // a seek, flush or track switch: the held buffer is stale
    turbo::refcount_ptr<MediaBuffer> _heldData;  // render thread: the late data, behind the silence
    bool _bridging = false;                      // render thread: silence is being handed out
    // The run fields are the render thread's; pause closes a run under _stateMutex.
    mutable std::mutex _noDataMutex;
    int64_t _noDataRunCount = 0;
    int64_t _noDataRunStartUs = 0;
    int64_t _maxNoDataDurationUs = 0;
    int64_t _maxNoDataCount = 0;
    uint32_t _lastFlags = UINT32_MAX;
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

}  // namespace velora
