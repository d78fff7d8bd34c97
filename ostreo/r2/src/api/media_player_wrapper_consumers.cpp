// The wrapper as the core player's platform delegate: the output consumers
// it hands out, the audio-consumer replacement and the consumer swap after a
// fall-back to software decoding.

#include <utility>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/switch_consumers.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

bool isGlConsumer(const velora::VideoConsumer& consumer) {
    return consumer.getConsumerType() == velora::GLVideoConsumer::kConsumerTypeGL;
}

// Whether a consumer is of the kind a player asks for: a native-render
// request wants a consumer that is neither GL nor a placeholder.
bool consumerKindMatches(const velora::VideoConsumer& consumer, bool nativeRender) {
    if (consumer.getConsumerType() == SwitchVideoConsumer::kConsumerTypeSwitch) return false;
    return isGlConsumer(consumer) != nativeRender;
}

}  // namespace

turbo::refcount_ptr<velora::AudioConsumer> MediaPlayerWrapper::createAndSetAudioConsumer(MediaPlayer* player) {
    if (isStopping()) return nullptr;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return nullptr;
    if (player == _mediaPlayer.get()) {
        std::lock_guard consumerLock(_consumerLock);
        if (!_audioConsumer) {
            _audioConsumer = callCreateAudioConsumer();
            if (_audioConsumer) _audioConsumer->_settings = _settings;
        }
        return _audioConsumer;
    }
    velora::AudioFormat target;
    bool haveCurrent = false;
    {
        std::lock_guard consumerLock(_consumerLock);
        if (_audioConsumer) {
            target = _audioConsumer->_targetFormat;
            haveCurrent = true;
        }
    }
    if (haveCurrent) return turbo::refcount_ptr<velora::AudioConsumer>(new SwitchAudioConsumer(target));
    turbo::refcount_ptr<velora::AudioConsumer> consumer = callCreateAudioConsumer();
    if (consumer) consumer->_settings = _settings;
    // Kept to become the real one if that player takes over.
    std::lock_guard consumerLock(_consumerLock);
    _switchOwnAudioConsumer = consumer;
    return consumer;
}

turbo::refcount_ptr<velora::VideoConsumer> MediaPlayerWrapper::createAndSetVideoConsumer(MediaPlayer* player,
                                                                                         bool nativeRender) {
    if (isStopping()) return nullptr;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return nullptr;
    if (player == _mediaPlayer.get()) {
        std::lock_guard consumerLock(_consumerLock);
        if (!_videoConsumer) {
            _videoConsumer = callCreateVideoConsumer(nativeRender);
            applyFilterCommandsLocked(_videoConsumer.get());
        }
        return _videoConsumer;
    }
    {
        std::lock_guard consumerLock(_consumerLock);
        if (_videoConsumer && consumerKindMatches(*_videoConsumer, nativeRender)) {
            return turbo::refcount_ptr<velora::VideoConsumer>(new SwitchVideoConsumer());
        }
    }
    // The switch keeps this player's own consumer and retires the old one.
    turbo::refcount_ptr<velora::VideoConsumer> own = callCreateVideoConsumer(nativeRender);
    std::lock_guard consumerLock(_consumerLock);
    _switchOwnVideoConsumer = own;
    return own;
}

void MediaPlayerWrapper::recreateAndSetAudioConsumerAsync(bool startIfPlaying) {
    (void)recreateAndSetAudioConsumerAsyncPosted(startIfPlaying);
}

bool MediaPlayerWrapper::recreateAndSetAudioConsumerAsyncPosted(bool startIfPlaying) {
    if (_taskQueue.isDetached() || !_taskQueue.start()) return false;
    return _taskQueue.post(TURBO_HERE, [this, startIfPlaying] { recreateAndSetAudioConsumerSync(startIfPlaying); });
}

void MediaPlayerWrapper::recreateAndSetAudioConsumerSync(bool startIfPlaying) {
    VLOGI("will recreate AudioConsumer");
    turbo::refcount_ptr<velora::AudioConsumer> fresh;
    if (isStopping()) return;
    {
        std::lock_guard lock(_playerLock);
        if (isPlayerInvalid()) return;
        turbo::refcount_ptr<velora::AudioConsumer> old = audioConsumer();
        if (!old) return;
        fresh = callCreateAudioConsumer();
        if (!fresh) return;
        fresh->_settings = _settings;
        fresh->_sourceFormat = old->_sourceFormat;
        fresh->_targetFormat = old->_targetFormat;
        velora::MediaPlayer* bound = old->mediaPlayer();
        {
            std::lock_guard freshLock(fresh->_playerMutex);
            fresh->_mediaPlayer = bound;
        }
        // An audio consumer initialises only with a source bound: the one it
        // will pull from once swapped in, else the replacement never inits.
        fresh->setBufferSource(old->bufferSource());
    }
    if (const int32_t result = fresh->init(); result != 0) {
        VLOGE("failed to init AudioConsumer, ret:%d", result);
        return;
    }
    if (isStopping()) return;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return;
    turbo::refcount_ptr<velora::AudioTrackPlayer> track = _mediaPlayer->audioPlayer();
    if (!track) return;
    std::lock_guard consumerLock(_consumerLock);
    if (_audioConsumer) {
        VLOGI("will swap AudioConsumer, channels changed, %zu -> %zu",
              static_cast<size_t>(_audioConsumer->_targetFormat.channelCount()),
              static_cast<size_t>(fresh->_targetFormat.channelCount()));
        _audioConsumer->stop(true);
        _audioConsumer->onConsumerExchanged(*fresh);
    }
    _mediaPlayer->seekTo(_mediaPlayer->getPositionUs(false), true, false);
    if (auto mediaTrack = track->getTrack()) mediaTrack->setDesiredTargetAudioFormat(fresh->_targetFormat);
    track->setConsumer(turbo::refcount_ptr<velora::MediaConsumer>(fresh));
    _audioConsumer = fresh;
    if (startIfPlaying && _mediaPlayer->isPlaying()) fresh->start();
}

void MediaPlayerWrapper::onDowngradedToSwDecoder(MediaPlayer* /*player*/) {
    if (isStopping()) return;
    std::lock_guard lock(_playerLock);
    if (isPlayerInvalid()) return;
    const int64_t positionUs = _mediaPlayer->getPositionUs(false);
    VLOGD("seekTo currentPosition %lld", static_cast<long long>(positionUs));
    if (positionUs >= 0) _mediaPlayer->seekToInner(positionUs, true);
    turbo::refcount_ptr<velora::VideoConsumer> current = videoConsumer();
    if (!current || isGlConsumer(*current)) return;
    if (_settings->getSettingValue("prefer_gl_render_for_decode_downgrade", "1") != "1") return;
    if (!_mediaPlayer->videoPlayer()) return;
    turbo::refcount_ptr<velora::VideoConsumer> gl = callCreateVideoConsumer(false);
    // Without an application renderer nothing can take over: the old
    // consumer keeps the output rather than leaving the track without one.
    if (!gl) {
        VLOGW("no consumer to switch to, type:%d kept", current->getConsumerType());
        return;
    }
    std::lock_guard consumerLock(_consumerLock);
    if (_videoConsumer) _videoConsumer->stop(true);
    _videoConsumer = nullptr;
    VLOGI("will switch consumer, type:%d", gl->getConsumerType());
    applyFilterCommandsLocked(gl.get());
    _mediaPlayer->setNewVideoConsumer(gl);
    _videoConsumer = gl;
    (void)requestNewSurfaceForSwitchingVideoConsumer(false);
}

std::shared_ptr<velora::MediaDecoder> MediaPlayerWrapper::createVideoHardwareDecoder(
    const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* ctx, const AVCodec* codec) {
    if (isStopping() || !assistant || ctx == nullptr) return nullptr;
    return d2::PlatformObjectFactory::createVideoHardwareDecoder(_settings, assistant, ctx, codec,
                                                                 getPlatformContext());
}

}  // namespace r2
