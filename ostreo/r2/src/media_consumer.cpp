/*
 * Exchanges the bindings of two consumers as one step under both pairs of locks, and refuses audio
 * initialisation while a format or source is missing.
 */
#include "ostreo/r2/src/media_consumer.h"

namespace velora {

void MediaConsumer::onConsumerExchanged(MediaConsumer& other) {
    // Exchanging with itself would lock the same mutex twice.
    if (&other == this) return;
    MediaPlayer* mine = nullptr;
    MediaPlayer* theirs = nullptr;
    {
        // Locking both together avoids deadlock when two threads exchange the pair in opposite
        // directions.
        std::scoped_lock sources(_sourceMutex, other._sourceMutex);
        std::swap(_bufferSource, other._bufferSource);
        std::scoped_lock players(_playerMutex, other._playerMutex);
        std::swap(_listener, other._listener);
        std::swap(_mediaPlayer, other._mediaPlayer);
        mine = _mediaPlayer;
        theirs = other._mediaPlayer;
        onMediaPlayerSettedLocked(mine);
        other.onMediaPlayerSettedLocked(theirs);
    }
}

int32_t AudioConsumer::init() {
    MediaBufferSource* source = nullptr;
    {
        std::lock_guard lock(_sourceMutex);
        source = _bufferSource;
    }
    if (!_sourceFormat || source == nullptr || !_targetFormat) return -2009;
    return 0;
}

}  // namespace velora
