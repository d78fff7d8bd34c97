#pragma once

// The output end of one track: the consumer bases that audio outputs and video
// renderers derive from, the pull interface of the track players that feed
// them, and the error listener. The player core binds and unbinds from its own
// thread; render threads copy the bound pointers under their locks and call
// them after releasing the lock. Implementations must be thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/audio_format.h"
#include "ostreo/r2/src/media_buffer.h"
#include "ostreo/r2/src/media_meta_data.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class MediaPlayer;
class VeloraStat;
class SubtitleBufferSource;

// Implemented by track players: a consumer pulls its next buffer (audio) or
// reports a consumed frame (video) through it. Called on render threads.
class MediaBufferSource {
public:
    virtual ~MediaBufferSource() = default;
    virtual turbo::refcount_ptr<MediaBuffer> getMediaBuffer() = 0;
};

// Where a consumer reports its errors; called on the consumer's threads.
class MediaConsumerListener {
public:
    virtual ~MediaConsumerListener() = default;
    virtual void onError(int32_t code, const std::string& message) = 0;
};

class MediaConsumer {
public:
    MediaConsumer() = default;
    MediaConsumer(const MediaConsumer&) = delete;
    MediaConsumer& operator=(const MediaConsumer&) = delete;
    virtual ~MediaConsumer() = default;

    virtual int32_t init() { return 0; }
    virtual bool start() { return true; }
    virtual void stop(bool isFinal) { (void)isFinal; }
    // Called with _playerMutex held right after _mediaPlayer was set.
    virtual void onMediaPlayerSettedLocked(MediaPlayer* player) { (void)player; }
    virtual void onCollectStat(VeloraStat* stat) { (void)stat; }

    // Swaps the bound source, listener and player with `other`, holding this
    // consumer's source lock, then its player lock.
    void onConsumerExchanged(MediaConsumer& other);

    std::mutex _playerMutex;
    MediaPlayer* _mediaPlayer = nullptr;
    std::mutex _sourceMutex;
    MediaBufferSource* _bufferSource = nullptr;
    MediaMetaData _metaData;
    bool _interrupted = false;
    std::weak_ptr<MediaConsumerListener> _listener;
};

class AudioConsumer : public MediaConsumer {
public:
    // 0 when both formats are valid and a buffer source is bound; else -2009.
    int32_t init() override;
    virtual bool initialized() { return false; }
    virtual int64_t getRenderLatencyTimeUs() { return 0; }
    virtual int64_t getRenderLatencyTimeUpdateThresholdUs() const { return 5000000; }
    virtual bool isUseOpenSLES() { return false; }
    virtual bool isOpenSLESReused() { return false; }
    virtual void setVolume(float left, float right) {
        (void)left;
        (void)right;
    }
    virtual void setRate(float rate) { (void)rate; }
    virtual void flushBuffers() {}

    AudioFormat _sourceFormat;
    AudioFormat _targetFormat;
};

class VideoConsumer : public MediaConsumer {
public:
    virtual void setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) { (void)buffer; }
    virtual void setMediaBufferIfNoMessageAhead(turbo::refcount_ptr<MediaBuffer>& buffer) { (void)buffer; }
    virtual turbo::refcount_ptr<VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height) {
        (void)width;
        (void)height;
        return nullptr;
    }
    virtual int64_t getTimeUsForOneFrameRender() { return 0; }
    virtual void interruptAVSync() {}
    virtual void clearInterruptAVSync() {}
    virtual void flush() {}
    virtual void wakeSleepMessage() {}
    virtual void setPlaybackSpeed(float speed) { (void)speed; }
    virtual void setSubtitleBufferSource(std::shared_ptr<SubtitleBufferSource> source) { (void)source; }
    virtual int32_t getConsumerType() const = 0;
    virtual void pause() {}
    virtual void resume() {}
    virtual int64_t getRemainingWaitTimeForRecentRenderUs() { return -1; }
    virtual uint32_t getRenderCompleteFrameCount() const { return 0; }

    turbo::refcount_ptr<MediaBuffer> _lastBuffer;
    std::mutex _bufferMutex;
};

}  // namespace velora
