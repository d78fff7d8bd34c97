#pragma once

// The output end of one track: the consumer bases that audio outputs and video
// renderers derive from, the pull interface of the track players that feed
// them, and the error listener. The player core binds and unbinds from its own
// thread; render threads copy the bound pointers under their locks and call
// them after releasing the lock. Lock order: _sourceMutex before _playerMutex.
// Implementations must be thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class MediaPlayer;
class VeloraStat;
class VeloraSettings;
class SubtitleBufferSource;
class ColorFormatConverter;
class BlackMarginDetector;
enum class VideoRenderingScaleMode : int32_t;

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

    // Binding by the player core: the source under _sourceMutex, then the
    // player under _playerMutex with onMediaPlayerSettedLocked before unlocking.
    void setBufferSource(MediaBufferSource* source);
    void setMediaPlayer(MediaPlayer* player);
    // Swaps the bound source, listener and player with `other`, holding this
    // consumer's source lock, then its player lock.
    void onConsumerExchanged(MediaConsumer& other);

    // Copies of the bound pointers; call them after the lock is released.
    MediaBufferSource* bufferSource();
    MediaPlayer* mediaPlayer();

    std::mutex _playerMutex;
    MediaPlayer* _mediaPlayer = nullptr;
    std::mutex _sourceMutex;
    MediaBufferSource* _bufferSource = nullptr;
    MediaMetaData _metaData;
    // Written by the player core, read for failure logs only.
    std::atomic<bool> _interrupted{false};
    std::weak_ptr<MediaConsumerListener> _listener;
};

class AudioConsumer : public MediaConsumer {
public:
    ~AudioConsumer() override;

    // 0 when both formats are valid and a buffer source is bound; else kErrorInvalidAudioFormat.
    int32_t init() override;
    virtual bool initialized() { return false; }
    virtual int64_t getRenderLatencyTimeUs() { return 0; }
    // The audio track player refreshes its latency no more often than this.
    virtual int64_t getRenderLatencyTimeUpdateThresholdUs() const { return 5000000; }
    // True while the consumer's render thread pulls a buffer whose latency it
    // measured: getRenderLatencyTimeUs is then how long until that buffer's
    // first sample is heard, and the audio track player sets its clock by it
    // on every pull.
    virtual bool isRenderLatencyMeasured() { return false; }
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
    std::shared_ptr<VeloraSettings> _settings;
};

class VideoConsumer : public MediaConsumer {
public:
    ~VideoConsumer() override;

    virtual void setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) { (void)buffer; }
    virtual void setMediaBufferIfNoMessageAhead(turbo::refcount_ptr<MediaBuffer>& buffer) { (void)buffer; }
    virtual void setScaleMode(VideoRenderingScaleMode mode) { (void)mode; }
    virtual turbo::refcount_ptr<VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height) {
        (void)width;
        (void)height;
        return nullptr;
    }
    virtual std::shared_ptr<ColorFormatConverter> getColorFormatConverter() { return nullptr; }
    virtual int64_t getTimeUsForOneFrameRender() { return 0; }
    virtual turbo::refcount_ptr<MediaBuffer> checkColorConversion(turbo::refcount_ptr<MediaBuffer>& buffer) {
        (void)buffer;
        return nullptr;
    }
    virtual void interruptAVSync() {}
    virtual void clearInterruptAVSync() {}
    // Hands in a seek's first frame: the seek's interrupt ends right before
    // it, after whatever was handed in earlier.
    virtual void setSeekLandingBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) {
        clearInterruptAVSync();
        setMediaBuffer(buffer);
    }
    virtual void flush() {}
    virtual void wakeSleepMessage() {}
    virtual void postJpgCut(const char* path, std::string info) {
        (void)path;
        (void)info;
    }
    virtual void postGifRecord(const char* path, std::string info) {
        (void)path;
        (void)info;
    }
    virtual void setPlaybackSpeed(float speed) { (void)speed; }
    virtual void setRenderDelayUs(int64_t delayUs) { (void)delayUs; }
    virtual void setTargetFps(int32_t fps) { (void)fps; }
    virtual void setCornerRadius(float radius) { (void)radius; }
    virtual void notifyFirstRender(int64_t timeUs) { (void)timeUs; }
    virtual void notifyFirstPreRender(int64_t timeUs) { (void)timeUs; }
    virtual void setNativeWindow(void* window) { (void)window; }
    virtual void setSubtitleBufferSource(std::shared_ptr<SubtitleBufferSource> source) { (void)source; }
    // The kind of consumer; every concrete video consumer names it.
    virtual int32_t getConsumerType() const = 0;
    virtual void notifyFirstRenderAfterSurfaceChanged() {}
    virtual void pause() {}
    virtual void resume() {}
    // Callers test for a value above 0.
    virtual int64_t getRemainingWaitTimeForRecentRenderUs() { return -1; }
    virtual uint32_t getRenderCompleteFrameCount() const { return 0; }
    virtual void repeatRenderLastFrame(int64_t timeUs) { (void)timeUs; }
    // Called by the rendering consumer after it drew `buffer`: reports the
    // first pre-render (flag 32), the first render, and otherwise the first
    // render after a surface change, each once.
    virtual void onVideoFrameRendered(turbo::refcount_ptr<MediaBuffer>& buffer);

    // The last valid buffer taken for rendering; copy it under _bufferMutex.
    turbo::refcount_ptr<MediaBuffer> lastBuffer();

    turbo::refcount_ptr<MediaBuffer> _lastBuffer;
    std::mutex _bufferMutex;
    // The render thread alone changes these; the threaded consumer's stop
    // clears _firstRenderNotified from the player core's thread.
    std::atomic<bool> _firstRenderNotified{false};
    std::atomic<bool> _firstPreRenderNotified{false};
    std::atomic<bool> _surfaceRenderNotified{true};
    // The black-border detector the render thread runs on its frames; a new
    // one replaces the old. Both sides copy it under _blackMarginMutex.
    void setBlackMarginDetector(std::shared_ptr<BlackMarginDetector> detector);
    std::shared_ptr<BlackMarginDetector> blackMarginDetector();
    std::mutex _blackMarginMutex;
    std::shared_ptr<BlackMarginDetector> _blackMarginDetector;  // under _blackMarginMutex
};

}  // namespace velora
