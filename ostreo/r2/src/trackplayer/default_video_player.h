#pragma once

// The player of the video track: takes decoded frames from the track's queue
// and hands one at a time to the video consumer, whose render thread waits for
// the frame's time and reports it consumed (the cue for the next play step).
// It reacts to marker buffers, raises or lowers the track's reading-strategy
// level with lateness, keeps the clock values current and reports playback
// events. Steps run on the timed player's queue; control calls come from the
// player core's thread, check-point calls from the track's decode thread and
// getMediaBuffer from the consumer's render thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/trackplayer/media_track_player.h"
#include "ostreo/r2/src/trackplayer/timed_track_player_impl.h"

namespace velora {

class DefaultVideoPlayer : public VideoTrackPlayer, public MediaTrack::VideoCheckPoint, private TimedTrackPlayerImpl {
public:
    // Reading-strategy adaptation: lateness above this is late.
    static constexpr int64_t kLateThresholdUs = 50000;
    static constexpr uint32_t kLateFramesToStepUp = 21;
    static constexpr uint32_t kFramesToStepDown = 11;
    static constexpr int64_t kNoDataRetryUs = 10000;
    static constexpr int64_t kEndHoldStepUs = 16600;

    DefaultVideoPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<VideoConsumer> consumer,
                       TrackPlayerContext context = TrackPlayerContext::defaults());
    ~DefaultVideoPlayer() override;

    void resetTimeSourceValues(bool full) override;
    int32_t init() override;
    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    bool isPlaying() const override { return isTimedPlaying(); }
    bool seekTo(int64_t timeUs, bool precise) override;
    void onCollectStat(const std::shared_ptr<VeloraStat>& stat) override;

    void setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) override;
    virtual turbo::refcount_ptr<VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height);
    // True when the consumer's display size was known and changes.
    bool updateVideoConsumerMetaData(MediaMetaData& metaData) override;
    virtual void showLastFrame();
    float getMediaFPS() override;
    int64_t getMasterTimeUs(int64_t timeUs) override;
    virtual void onPlayerViewResize();
    // The consumer's consumed-frame report; always answers an empty reference.
    turbo::refcount_ptr<MediaBuffer> getMediaBuffer() override;

    void onFlush() override;
    void onFirstVideoBufferDecoded() override;
    void onFirstVideoBufferDecodedAfterSeek() override;
    void onVideoSizeChanged(int32_t width, int32_t height) override;
    void onDowngradedToSwDecoder(int32_t reason) override;
    void onDroppedFrames(int32_t count, int32_t laggingUs) override;
    int64_t getCurrentPlayingTimeUs(int64_t timeUs) const override;

    int32_t getReadStrategyLevel() const { return _readStrategyLevel.load(); }
    int32_t getSeekState() const { return _seekState.load(); }

private:
    struct ConsumerHold {
        turbo::refcount_ptr<MediaConsumer> holder;
        VideoConsumer* operator->() const { return static_cast<VideoConsumer*>(holder.get()); }
        VideoConsumer& operator*() const { return *operator->(); }
        explicit operator bool() const { return static_cast<bool>(holder); }
    };
    ConsumerHold videoConsumer() const { return ConsumerHold{getConsumer()}; }
    turbo::refcount_ptr<MediaBuffer> consumerLastBuffer() const;

    void onPreRender() override;
    void onPlay() override;
    void onEndOfStream() override;
    void onErrorOfStream(int32_t code) override;
    void onSeekCompleted() override;
    void onSeekOver(int64_t timeUs) override;
    void onSeekPreRender(int64_t timeUs) override;
    void onFirstPlay(int64_t timeUs) override;

    // _playMutex held; true when _currentBuffer holds a frame to hand over.
    bool prepareVideoBufferLocked(bool forPlay);
    void retryLocked(bool forPlay, int64_t delayUs);
    // _playMutex held; hands the frame in, as the seek's landing frame when
    // it is the first one after the seek's marker.
    void handFrameLocked(VideoConsumer& consumer, turbo::refcount_ptr<MediaBuffer>& frame, bool seekLanding);
    void adaptReadStrategyLocked(int64_t latenessUs);
    void applyReadStrategyLevel(int32_t level);
    template <class Method, class... Args>
    void postStep(Method method, Args... args);

    std::mutex _playMutex;
    turbo::refcount_ptr<MediaBuffer> _currentBuffer;
    std::atomic<int32_t> _readStrategyLevel{0};
    uint32_t _lateFrameCount = 0;
    uint32_t _onTimeFrameCount = 0;
    bool _paused = false;
    int64_t _frameDurationUs = 0;
    std::atomic<int32_t> _seekState{0};
    int64_t _remainingFrameUs = -1;
    int64_t _lastNoDataLogUs = 0;
    std::atomic<uint32_t> _noDataCount{0};
    std::atomic<int64_t> _firstRenderStartUs{0};
};

}  // namespace velora
