/*
 * Implements the binding between a consumer and the player core, and decides which first-frame
 * notification a drawn frame causes. The bound pointers are changed and copied under their
 * mutexes, so a render thread takes a copy and calls it with no lock held. An exchange rebinds two
 * consumers in one step and tells both of their new player.
 */
#include "ostreo/r2/src/consumer/media_consumer.h"

#include <utility>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"

namespace velora {

void MediaConsumer::setBufferSource(MediaBufferSource* source) {
    std::lock_guard lock(_sourceMutex);
    _bufferSource = source;
}

void MediaConsumer::setMediaPlayer(MediaPlayer* player) {
    std::lock_guard lock(_playerMutex);
    _mediaPlayer = player;
    // The hook runs under a non-recursive mutex, so an override must read its argument and not
    // call mediaPlayer(), which would lock again.
    onMediaPlayerSettedLocked(player);
}

void MediaConsumer::onConsumerExchanged(MediaConsumer& other) {
    // Exchanging with itself would lock the same mutex twice.
    if (&other == this) return;
    // scoped_lock takes both mutexes without deadlock, even when another thread exchanges the same
    // pair the other way round. The source locks stay held while the player locks are taken.
    std::scoped_lock sources(_sourceMutex, other._sourceMutex);
    std::swap(_bufferSource, other._bufferSource);
    std::scoped_lock players(_playerMutex, other._playerMutex);
    std::swap(_listener, other._listener);
    std::swap(_mediaPlayer, other._mediaPlayer);
    onMediaPlayerSettedLocked(_mediaPlayer);
    other.onMediaPlayerSettedLocked(other._mediaPlayer);
}

MediaBufferSource* MediaConsumer::bufferSource() {
    std::lock_guard lock(_sourceMutex);
    return _bufferSource;
}

MediaPlayer* MediaConsumer::mediaPlayer() {
    std::lock_guard lock(_playerMutex);
    return _mediaPlayer;
}

AudioConsumer::~AudioConsumer() { _settings.reset(); }

int32_t AudioConsumer::init() {
    MediaBufferSource* source = bufferSource();
    if (!_sourceFormat || source == nullptr || !_targetFormat) return velora::status::kErrorInvalidAudioFormat;
    return 0;
}

VideoConsumer::~VideoConsumer() {
    _blackMarginDetector.reset();
    _lastBuffer = nullptr;
}

void VideoConsumer::setBlackMarginDetector(std::shared_ptr<BlackMarginDetector> detector) {
    // Declared outside the locked block, so if this was the last reference the old detector is
    // destroyed after the mutex is released.
    std::shared_ptr<BlackMarginDetector> previous;
    {
        std::lock_guard lock(_blackMarginMutex);
        previous = std::exchange(_blackMarginDetector, std::move(detector));
    }
}

std::shared_ptr<BlackMarginDetector> VideoConsumer::blackMarginDetector() {
    std::lock_guard lock(_blackMarginMutex);
    return _blackMarginDetector;
}

turbo::refcount_ptr<MediaBuffer> VideoConsumer::lastBuffer() {
    std::lock_guard lock(_bufferMutex);
    return _lastBuffer;
}

void VideoConsumer::onVideoFrameRendered(turbo::refcount_ptr<MediaBuffer>& buffer) {
    // A null buffer counts as an ordinary render.
    const bool preRender = buffer && (buffer->getFlags() & MediaBuffer::FLAG_PRE_RENDER) != 0;
    if (preRender && !_firstPreRenderNotified) {
        VLOGI("first preRender");
        _firstPreRenderNotified = true;
        // A first frame also settles a pending surface change, so the next frame does not report
        // it again.
        _surfaceRenderNotified = true;
        notifyFirstPreRender(turbo::monotonicNowUs());
        return;
    }
    if (!preRender && !_firstRenderNotified) {
        VLOGI("first render");
        _firstRenderNotified = true;
        _surfaceRenderNotified = true;
        notifyFirstRender(turbo::monotonicNowUs());
        return;
    }
    // Reached by later frames of either kind, so a repeated pre-render can report the surface
    // change too.
    if (!_surfaceRenderNotified) {
        _surfaceRenderNotified = true;
        notifyFirstRenderAfterSurfaceChanged();
    }
}

}  // namespace velora
