#pragma once

// The base of the audio, video and subtitle track players: the bindings to a
// track and an output consumer, the observer that receives playback reports,
// and the media clock built from the last presented buffer. The player core
// constructs and controls a player from its thread; render threads update and
// read the clock. Observer implementations must be thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/trackplayer/time_source.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {

class VeloraStat;

// Where a player's time and task queues come from: the steady clock and the
// process's looper registry, or in tests a hand-driven clock and loopers on it.
struct TrackPlayerContext {
    // (looper name, share the looper by name, slow-task threshold on)
    using QueueFactory = std::function<turbo::TaskQueue(const std::string&, bool, bool)>;

    std::shared_ptr<const turbo::Clock> clock;
    QueueFactory makeQueue;

    static TrackPlayerContext defaults();
    int64_t nowUs() const { return clock->nowUs(); }
    turbo::TaskQueue createTaskQueue(const std::string& name, bool share, bool slowTask) const {
        return makeQueue(name, share, slowTask);
    }
};

class MediaTrackPlayer : public TimeSource, public MediaBufferSource {
public:
    // Reports of the track players; implemented by the player core. Called on
    // render threads and on the players' own queues.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void endOfStream(MediaTrackPlayer* player) = 0;
        virtual void errorOfStream(MediaTrackPlayer* player, int32_t code) = 0;
        virtual void stateChanged(MediaTrackPlayer* player) = 0;
        virtual void stopped(MediaTrackPlayer* player) = 0;
        virtual void seekStarted(MediaTrackPlayer* player, int64_t timeUs) = 0;
        virtual void seekCompleted(int32_t mediaType) = 0;
        virtual void onSeekOver(MediaTrackPlayer* player, int64_t nowUs) = 0;
        virtual void onSeekPreRender(MediaTrackPlayer* player, int64_t nowUs) = 0;
        virtual void onSEIFramePlayed(MediaTrackPlayer* player, std::shared_ptr<VideoSEIInfo> info, int64_t nowUs) = 0;
        virtual void onFirstPlay(MediaTrackPlayer* player, int64_t nowUs) = 0;
        virtual void onDowngradedToSwDecoder(MediaTrackPlayer* player) = 0;
        virtual void videoSizeChanged(int32_t width, int32_t height) = 0;
        virtual void dropFrame(int32_t lagMs) = 0;
        virtual bool getPreferredAudioParams(int32_t& sampleFormat, int32_t& channelLayout, int32_t& sampleRate) = 0;
        virtual void onPlayTargetBuffer(int64_t bufferTimeUs) = 0;
    };

    // Forwards consumer errors to its owner until the owner goes away.
    class MediaConsumerListenerWrapper : public MediaConsumerListener {
    public:
        explicit MediaConsumerListenerWrapper(MediaTrackPlayer* owner) : _owner(owner) {}
        void onError(int32_t code, const std::string& message) override;
        void clearOwner();

    private:
        std::mutex _mutex;
        MediaTrackPlayer* _owner;
    };

    MediaTrackPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<MediaConsumer> consumer,
                     TrackPlayerContext context = TrackPlayerContext::defaults());
    ~MediaTrackPlayer() override;
    MediaTrackPlayer(const MediaTrackPlayer&) = delete;
    MediaTrackPlayer& operator=(const MediaTrackPlayer&) = delete;

    // The media clock: anchor media time plus elapsed time times speed; 0 without an anchor.
    int64_t getTimeSourceUs() const override;
    bool isMediaTimeSource() const override { return true; }
    void resetTimeSourceValues(bool resetLastPlayed) override;
    void updateLastPlayedTimeUs(int64_t timeUs, bool authoritative) override;
    bool isPlayedTimeUsValid() override;

    virtual int32_t init() = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool play() = 0;
    virtual bool pause() = 0;
    virtual bool isPlaying() const = 0;
    virtual bool isSeekable();
    virtual bool seekTo(int64_t timeUs, bool precise) = 0;
    virtual void setPlaybackSpeed(float speed);
    virtual void onCollectStat(const std::shared_ptr<VeloraStat>& stat) { (void)stat; }
    virtual void onTrackSet(const std::shared_ptr<MediaTrack>& oldTrack, const std::shared_ptr<MediaTrack>& newTrack) {
        (void)oldTrack;
        (void)newTrack;
    }
    virtual void onConsumerError(int32_t code, const std::string& message) {
        (void)code;
        (void)message;
    }
    virtual bool setTrack(std::shared_ptr<MediaTrack> track);

    // Exchanges the consumers of the two players and tells the consumers.
    void exchangeConsumer(MediaTrackPlayer& other);
    // Replaces the consumer; the previous one is released.
    void setConsumer(turbo::refcount_ptr<MediaConsumer> consumer);

    // Set by the player core before the player is started.
    void setObserver(Observer* observer) { _observer = observer; }
    void setTargetTimeUs(int64_t timeUs) { _targetTimeUs.store(timeUs); }
    int64_t getTargetTimeUs() const { return _targetTimeUs.load(); }
    float getPlaybackSpeed() const;
    MediaMetaData& getMetaData() { return _metaData; }
    std::shared_ptr<MediaTrack> getTrack() const;
    // The consumer after any exchange in progress has finished.
    turbo::refcount_ptr<MediaConsumer> getConsumer() const;
    int64_t getLastPlayedTimeUs() const;

protected:
    // Derived destructors call this first, so that a late consumer error
    // never reaches a half-destroyed player.
    void detachConsumerListener() { _consumerListener->clearOwner(); }
    // Records `timeUs` as presented and anchors the clock there at once,
    // whatever the drift: for a correction the drift limit would swallow.
    void reanchorTimeSource(int64_t timeUs, bool authoritative);
    // Whether the clock has an anchor (it reads 0 without one).
    bool isTimeSourceAnchored() const;

    const TrackPlayerContext _context;
    Observer* _observer = nullptr;
    float _playbackSpeed = 1.0f;  // under _timeMutex
    std::atomic<bool> _firstBufferPlayed{false};
    std::atomic<int64_t> _targetTimeUs{-1};
    mutable std::mutex _consumerMutex;
    mutable std::mutex _trackMutex;
    std::shared_ptr<MediaTrack> _track;
    turbo::refcount_ptr<MediaConsumer> _consumer;
    MediaMetaData _metaData;
    int64_t _lastPlayedTimeUs = -1;
    int64_t _anchorMediaTimeUs = -1;
    int64_t _anchorSystemTimeUs = -1;
    bool _anchorAuthoritative = false;
    mutable std::mutex _timeMutex;
    std::shared_ptr<MediaConsumerListenerWrapper> _consumerListener;
};

class AudioTrackPlayer : public MediaTrackPlayer {
public:
    using MediaTrackPlayer::MediaTrackPlayer;

    virtual void setVolume(float left, float right) {
        (void)left;
        (void)right;
    }
};

class VideoTrackPlayer : public MediaTrackPlayer {
public:
    using MediaTrackPlayer::MediaTrackPlayer;

    // The clock frames are presented against; empty: the wall clock.
    virtual void setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) { (void)timeSource; }
    // -1 without a clock.
    virtual int64_t getMasterTimeUs(int64_t timeUs) {
        (void)timeUs;
        return -1;
    }
    virtual float getMediaFPS() { return 0.0f; }
    // Copies the video entries of the track's metadata into the consumer's.
    virtual bool updateVideoConsumerMetaData(MediaMetaData& metaData) {
        (void)metaData;
        return false;
    }
    // Drops what is held for display and has the consumer flush.
    virtual void onFlush() {}

    // Exchanges the consumers of two video players; each consumer then gets
    // its new track's video metadata and both players flush.
    void exchangeVideoConsumer(VideoTrackPlayer& other);

    // Pre-render as soon as the first frame is decoded; cleared for live catch-up.
    std::atomic<bool> _preRenderOnFirstFrame{true};
};

}  // namespace velora
