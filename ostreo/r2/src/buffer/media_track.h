#pragma once

// What the track players use of a decoding track: its decoded queue, its
// control calls and the check points through which it calls a player back.
// Implementations must be thread-safe: players read from their own threads
// while the player core controls the track from its thread.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

// SEI data decoded for one picture; opaque to the players.
struct VideoSEIInfo;

class MediaTrack {
public:
    // Called by an audio track (its decode thread) when it drops decoded audio.
    class AudioCheckPoint {
    public:
        virtual ~AudioCheckPoint() = default;
        virtual void onFlush() = 0;
    };

    // Called by a video track from its decode thread.
    class VideoCheckPoint {
    public:
        virtual ~VideoCheckPoint() = default;
        virtual void onFlush() = 0;
        virtual void onFirstVideoBufferDecoded() = 0;
        virtual void onFirstVideoBufferDecodedAfterSeek() = 0;
        virtual void onVideoSizeChanged(int32_t width, int32_t height) = 0;
        virtual void onDowngradedToSwDecoder(int32_t reason) = 0;
        virtual void onDroppedFrames(int32_t count, int32_t laggingUs) = 0;
        // -1 when the player does not play.
        virtual int64_t getCurrentPlayingTimeUs(int64_t timeUs) const = 0;
    };

    virtual ~MediaTrack() = default;

    // True also when already started.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool play() = 0;
    virtual bool pause() = 0;
    // The next decoded buffer; without blocking a flag-4 marker when none is ready.
    virtual turbo::refcount_ptr<MediaBuffer> readMediaBuffer(bool blocking, MediaBufferQueue::Filter filter) = 0;
    virtual bool isSeekable() = 0;
    virtual bool seekTo(int64_t timeUs, bool precise) = 0;
    virtual void setPlaybackSpeed(float speed) = 0;
    virtual void setDesiredTargetAudioFormat(const AudioFormat& format) = 0;
    virtual float getMediaFPS() = 0;
    virtual std::shared_ptr<VideoSEIInfo> getSEIInfo(const turbo::refcount_ptr<MediaBuffer>& buffer) = 0;
    virtual int32_t getReadStrategyLevel() const = 0;
    virtual void setReadStrategyLevel(int32_t level) = 0;
    virtual void onReadStrategyChanged() = 0;
    virtual void setAudioCheckPoint(AudioCheckPoint* checkPoint) = 0;
    virtual void setVideoCheckPoint(VideoCheckPoint* checkPoint) = 0;
    virtual bool isSelected() const = 0;
    virtual void setSelected(bool selected) = 0;
    virtual void onSelectionChanged() = 0;

    MediaMetaData& getMetaData() { return _metaData; }

protected:
    MediaMetaData _metaData;
};

}  // namespace velora
