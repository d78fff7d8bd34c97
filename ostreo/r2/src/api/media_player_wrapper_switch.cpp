// Smooth switching: a second core player prepares the new source with
// placeholder outputs while the current one plays on to a target time; when
// both meet (or the window runs out, or the user seeks or pauses) the real
// outputs move to the second player and it plays on.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/media_player_wrapper_switch.h"
#include "ostreo/r2/src/api/switch_consumers.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/thread_pool.h"
#include "ostreo/turbo/velora_env.h"

namespace r2 {

const int32_t MediaPlayerWrapper::ID_SWITCH_CHECK_TIME_OUT = turbo::TaskQueue::generateTaskId();

namespace {

constexpr int64_t kLongestSwitchStepUs = 2000000;
constexpr int64_t kPerfectPositionDiffUs = 1000000;

bool isBuffering(MediaPlayer& player) { return (player.state() & MediaPlayer::kStateBuffering) != 0; }

// Option maps as they may be logged: every value redacted by its key.
std::string loggableOptions(const std::map<std::string, std::string>& options) {
    std::string text;
    for (const auto& [key, value] : options) {
        if (!text.empty()) text += '&';
        text += key + "=" + redactedOptionValue(key, value);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The second player's observer

void SwitchMediaPlayerObserver::onPrepareEnd(MediaPlayer* player, bool /*isAsync*/, int result) {
    _wrapper.onSwitchPrepareEnd(player, result);
}

void SwitchMediaPlayerObserver::onSeekPreRender(MediaPlayer* player, int64_t timeUs) {
    VLOGI("_startWatchReady:%d, timeUs:%lld, _bufferEnd:%d", _startWatchReady.load() ? 1 : 0,
          static_cast<long long>(timeUs), _bufferEnd.load() ? 1 : 0);
    if (!_startWatchReady.load()) return;
    _preRendered = true;
    if (_bufferEnd.load()) _wrapper.onSwitchPlayerReady(player);
}

void SwitchMediaPlayerObserver::onBufferingStateUpdate(MediaPlayer* player, bool start) {
    VLOGI("_startWatchReady:%d, start:%d, _preRendered:%d", _startWatchReady.load() ? 1 : 0, start ? 1 : 0,
          _preRendered.load() ? 1 : 0);
    if (!_startWatchReady.load()) return;
    _bufferEnd = !start;
    if (!start && (!_needPreRender.load() || _preRendered.load())) _wrapper.onSwitchPlayerReady(player);
}

void SwitchMediaPlayerObserver::onDowngradedToSwDecoder(MediaPlayer* player) {
    if (player == nullptr) return;
    const int64_t positionUs = player->getPositionUs(false);
    VLOGD("switch player:%p, seekTo currentPosition %lld", static_cast<void*>(player),
          static_cast<long long>(positionUs));
    if (positionUs >= 0) player->seekToInner(positionUs, true);
}

// ---------------------------------------------------------------------------
// Queries

int32_t MediaPlayerWrapper::switchPrepareState() { return _switchPrepareState.load(); }

std::shared_ptr<MediaPlayer> MediaPlayerWrapper::switchPlayer() {
    std::lock_guard lock(_playerLock);
    return _switchPlayer;
}

int64_t MediaPlayerWrapper::switchMaxDurationUs() {
    std::lock_guard lock(_playerLock);
    return _switchMaxDurationUs;
}

std::string MediaPlayerWrapper::switchErrorCodes() {
    std::lock_guard lock(_switchStatLock);
    return _switchErrorCodes;
}

// ---------------------------------------------------------------------------
// Starting a switch

bool MediaPlayerWrapper::smoothSwitchVideo(const std::string& uri, const StringMap& headers, const StringMap& options) {
    if (_interrupted.load()) {
        VLOGE("is interrupted!");
        return false;
    }
    VLOGI("smooth switch video, this:%p, url:%s, headers:%s, options:%s", static_cast<void*>(this),
          redactedOptionValue("url", uri).c_str(), redactedHeaderNames(headers).c_str(),
          loggableOptions(options).c_str());
    std::unique_lock lock(_playerLock);
    if (_interrupted.load()) return false;
    ++_switchCount;
    auto endWith = [&](int code, int extra) {
        lock.unlock();
        onSwitchEnd(uri, code, extra, false);
        return false;
    };
    if (_taskQueue.isDetached() || !_taskQueue.start()) {
        VLOGE("start end!");
        return endWith(-1, 0);
    }
    if (_switchPlayer) {
        if (uri == _switchUrl) VLOGW("the same url is switching.. ");
        ++_switchInterruptCount;
        releasePlayer(std::move(_switchPlayer));
        _switchPlayer.reset();
        retireSwitchObserverLocked();
    }
    if (stream::StreamManager::isStreamPlay(uri)) {
        VLOGE("not support stream switch video");
        return endWith(-7, 0);
    }
    VLOGI("entry, url:%s, curr prepare state:%d", redactedOptionValue("url", uri).c_str(), _prepareState.load());
    if (uri.empty()) {
        VLOGE("url is empty");
        return endWith(-2, 0);
    }
    if (uri == _url) {
        VLOGW("url is same, url:%s", redactedOptionValue("url", uri).c_str());
        return endWith(0, 1);
    }
    if (_prepareState.load() == kPrepareFailed) {
        VLOGW("current player is error");
        return endWith(-10, 0);
    }
    _switchPrepareState = 1;
    _switchStartTimeUs = nowUs();
    _targetBufferReached = false;
    _switchPlayerReady = false;
    for (const char* key : {"rw.instance.cache_key", "rw.instance.cache_key_audio", "rw.instance.set_audio_play_url"}) {
        _settings->set(key, "");
    }
    for (const auto& [key, value] : options) _settings->set(key, value);
    if (!_mediaPlayer) {
        VLOGI("current is not init, save media info and return true");
        _url = uri;
        _headers = headers;
        lock.unlock();
        onSwitchEnd(uri, 0, 0, false);
        return true;
    }
    if (_prepareState.load() == kPreparing) {
        if (!_preparedAsync) {
            VLOGE("not support when sync preparing..");
            return endWith(-7, 0);
        }
        // Still preparing: prepare the new source instead.
        _mediaPlayer->setDisableStat(true);
        releasePlayer(std::move(_mediaPlayer));
        _mediaPlayer.reset();
        _url.clear();
        lock.unlock();
        if (!prepare(uri, headers, true)) {
            VLOGE("call prepare end!");
            onSwitchEnd(uri, -5, 0, false);
            return false;
        }
        onSwitchEnd(uri, 0, 0, false);
        return false;
    }
    if (isBuffering(*_mediaPlayer)) ++_switchInBufferingCount;
    const int initResult = initSwitchMediaPlayerLocked(uri, headers);
    if (initResult < 0) {
        VLOGE("init switch player end, ret:%d", initResult);
        return endWith(-8, initResult);
    }
    const int prepareResult = _switchPlayer->prepare(true, 0);
    if (prepareResult < 0) {
        VLOGE("switch player prepare end, ret:%d", prepareResult);
        return endWith(-5, prepareResult);
    }
    _mediaPlayer->setTargetTimeUs(_mediaPlayer->getPositionUs(false) + _switchMaxDurationUs);
    _taskQueue.removePendingTasks(ID_SWITCH_CHECK_TIME_OUT);
    _taskQueue.postRepeatedInternal(TURBO_HERE, ID_SWITCH_CHECK_TIME_OUT, _switchMaxDurationUs, 0,
                                    [this] { doSwitchIfNeeded(); });
    return true;
}

int MediaPlayerWrapper::initSwitchMediaPlayerLocked(const std::string& url, const StringMap& headers) {
    if (_interrupted.load()) return kResultInterrupted;
    _switchPlayer = createCorePlayer(url);
    _switchUrl = url;
    if (_switchPlayer) _switchPlayer->setDisableStat(true);
    const int result = initMediaPlayerBaseLocked(_switchPlayer, headers);
    if (result < 0) return result;
    const long long windowMs =
        std::atoll(_settings
                       ->getSettingValue("vl_smooth_switch_max_dur_ms", "rw.instance.smooth_switch_max_dur_ms",
                                         "rw.global.smooth_switch_max_dur_ms", "")
                       .c_str());
    if (windowMs > 0) _switchMaxDurationUs = windowMs * 1000;
    const int64_t now = nowUs();
    _switchPlayer->setPlayerBornTimeUs(now);
    _switchPlayer->setUserPlayBeginTimeUs(now);
    retireSwitchObserverLocked();
    _switchObserver = std::make_unique<SwitchMediaPlayerObserver>(*this);
    _switchPlayer->setObserver(_switchObserver.get());
    return 0;
}

void MediaPlayerWrapper::retireSwitchObserverLocked() {
    if (_switchObserver) _retiredSwitchObservers.push_back(std::move(_switchObserver));
    std::lock_guard consumerLock(_consumerLock);
    _switchOwnVideoConsumer = nullptr;
    _switchOwnAudioConsumer = nullptr;
}

void MediaPlayerWrapper::releasePlayer(std::shared_ptr<MediaPlayer> player) {
    if (!player) return;
    player->setObserver(nullptr);
    player->interruptBlockingCalls();
    auto stopTask = [player]() mutable {
        const auto begin = std::chrono::steady_clock::now();
        player->stop(true);
        VLOGI("stop player coast:%lld ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      std::chrono::steady_clock::now() - begin)
                                                                      .count()));
        player.reset();
    };
    if (!velora::VeloraEnv::threadPool().execute(stopTask)) stopTask();
}

// ---------------------------------------------------------------------------
// The second player gets ready

void MediaPlayerWrapper::onSwitchPrepareEnd(MediaPlayer* player, int result) {
    VLOGI("result:%d", result);
    if (isStopping()) return;
    std::unique_lock lock(_playerLock);
    if (isPlayerInvalid()) return;
    const bool current = player != nullptr && player == _switchPlayer.get();
    if (result < 0 && current && !_interrupted.load() && !player->isInterruptBlockingCalls()) {
        const std::string url = _switchUrl;
        lock.unlock();
        onSwitchEnd(url, -4, result, false);
        return;
    }
    if (result < 0 || !current || player->isInterruptBlockingCalls()) return;
    if (_switchPlayer->videoPlayer() && _mediaPlayer->getDurationUs() > 0 && _switchPlayer->getDurationUs() > 0) {
        _switchObserver->_needPreRender = true;
    }
    std::shared_ptr<MediaPlayer> second = _switchPlayer;
    lock.unlock();
    // Outside the wrapper's lock, as for the current player's preparation.
    second->notifyOnPrepared(nowUs());
    second->startMediaTrackAndDataSource();
    (void)second->start();
    lock.lock();
    // A newer request or the end of the switch may have come meanwhile.
    if (_switchPlayer != second || _interrupted.load()) return;
    _switchPrepareState = 2;
    lock.unlock();
    doSwitchIfNeeded();
}

void MediaPlayerWrapper::onSwitchPlayerReady(MediaPlayer* player) {
    if (isStopping()) return;
    std::unique_lock lock(_playerLock);
    if (isPlayerInvalid() || player == nullptr || player != _switchPlayer.get() || _interrupted.load() ||
        player->isInterruptBlockingCalls()) {
        return;
    }
    _switchPlayerReady = true;
    if (!_targetBufferReached.load()) return;
    lock.unlock();
    doSwitchIfNeeded();
}

void MediaPlayerWrapper::onPlayTargetBuffer(MediaPlayer* /*player*/, int64_t bufferTimeUs) {
    _targetBufferReached = true;
    VLOGI("bufferTimeUs:%lld", static_cast<long long>(bufferTimeUs));
    doSwitchIfNeeded();
}

void MediaPlayerWrapper::doSwitchIfNeeded() {
    if (isStopping()) return;
    std::unique_lock lock(_playerLock);
    if (isPlayerInvalid() || !_switchPlayer) return;
    if (_switchPrepareState.load() != 2) {
        VLOGI("switch player prepare timeout");
        const std::string url = _switchUrl;
        lock.unlock();
        onSwitchEnd(url, -6, 0, false);
        return;
    }
    if (_targetBufferReached.load() && _switchPlayerReady) {
        lock.unlock();
        (void)doSwitchPlayer(true, -1);
        return;
    }
    const int64_t costUs = nowUs() - _switchStartTimeUs.load();
    const int64_t remainingUs = _switchMaxDurationUs - costUs;
    const float speed = _mediaPlayer->playbackSpeed();
    VLOGI("_switchPrepareState:%d, playbackSpeed:%.2f, costDurationMs:%d, remainDurationMs:%d",
          _switchPrepareState.load(), static_cast<double>(speed), static_cast<int>(costUs / 1000),
          static_cast<int>(remainingUs / 1000));
    if (remainingUs > 0 && _mediaPlayer->isPlaying() && !isBuffering(*_mediaPlayer)) {
        _targetBufferReached = false;
        _switchPlayerReady = false;
        int64_t targetUs = 0;
        if (_mediaPlayer->getDurationUs() > 0 && _switchPlayer->getDurationUs() > 0) {
            targetUs = _mediaPlayer->getPositionUs(false) +
                       static_cast<int64_t>(speed * static_cast<float>(std::min(remainingUs, kLongestSwitchStepUs)));
            _switchPlayer->seekToInner(targetUs, true);
        }
        VLOGI("prepare to targetSwitchTimeUs:%lld", static_cast<long long>(targetUs));
        _mediaPlayer->setTargetTimeUs(targetUs);
        _switchObserver->_startWatchReady = true;
        return;
    }
    lock.unlock();
    (void)doSwitchPlayer(false, -1);
}

// ---------------------------------------------------------------------------
// The switch

bool MediaPlayerWrapper::doSwitchPlayer(bool perfect, int64_t targetPositionUs) {
    if (isStopping()) return false;
    std::unique_lock lock(_playerLock);
    if (isPlayerInvalid()) return false;
    if (!_switchPlayer || _switchPrepareState.load() != 2) {
        VLOGE("switch player state error, _switchPrepareState:%d, _switchPlayer:%p", _switchPrepareState.load(),
              static_cast<void*>(_switchPlayer.get()));
        return false;
    }
    VLOGI("targetPositionUs:%lld, perfectSwitch:%d", static_cast<long long>(targetPositionUs), perfect ? 1 : 0);
    std::shared_ptr<MediaPlayer> old = _mediaPlayer;
    old->setObserver(nullptr);
    if (perfect) {
        if (targetPositionUs >= 1) {
            VLOGE("targetPositionUs has value, can't be perfect");
            perfect = false;
        } else if (isBuffering(*_switchPlayer)) {
            VLOGW("adjust perfectSwitch, switch player is buffering..");
            perfect = false;
        } else if (!old->isPlaying() || isBuffering(*old)) {
            VLOGW("adjust perfectSwitch, current player is buffering..");
            perfect = false;
        } else {
            const int64_t diffUs = std::llabs(old->getPositionUs(false) - _switchPlayer->getPositionUs(false));
            if (diffUs > kPerfectPositionDiffUs) {
                VLOGW("adjust perfectSwitch position diff is too large, diffPositionUs:%lld",
                      static_cast<long long>(diffUs));
                perfect = false;
            }
        }
    }
    if (!perfect) old->pause(false);
    std::shared_ptr<MediaPlayer> fresh = std::move(_switchPlayer);
    _switchPlayer.reset();
    _mediaPlayer = fresh;
    _url = _switchUrl;
    {
        std::lock_guard consumerLock(_consumerLock);
        turbo::refcount_ptr<velora::MediaConsumer> freshVideo;
        if (auto video = fresh->videoPlayer()) freshVideo = video->getConsumer();
        fresh->exchangeAudioConsumer(*old);
        if (_switchOwnAudioConsumer) _audioConsumer = _switchOwnAudioConsumer;
        auto* freshVideoConsumer = dynamic_cast<velora::VideoConsumer*>(freshVideo.get());
        if (freshVideoConsumer != nullptr &&
            freshVideoConsumer->getConsumerType() == SwitchVideoConsumer::kConsumerTypeSwitch) {
            fresh->exchangeVideoConsumer(*old);
        } else if (freshVideoConsumer != nullptr && _switchOwnVideoConsumer.get() == freshVideoConsumer) {
            // The second player drew into a consumer of its own: the old one
            // retires and the new one takes the surface.
            if (_videoConsumer) _videoConsumer->stop(true);
            _videoConsumer = _switchOwnVideoConsumer;
            applyFilterCommandsLocked(_videoConsumer.get());
            (void)requestNewSurfaceForSwitchingVideoConsumer(false);
        }
        // A second player without video leaves the video consumer with the
        // old player; nothing here touches a missing one.
        _switchOwnVideoConsumer = nullptr;
        _switchOwnAudioConsumer = nullptr;
    }
    if (!fresh->isStarted()) {
        fresh->startMediaTrackAndDataSource();
        (void)fresh->start();
    }
    _switchPrepareState = 0;
    fresh->setObserver(this);
    fresh->setDisableStat(false);
    if (perfect) {
        old->pause(false);
        ++_switchSuccessPerfectCount;
    } else if (old->getDurationUs() > 0 && fresh->getDurationUs() > 0) {
        if (isBuffering(*fresh) && !_isBuffering.load()) {
            _isBuffering = true;
            callOnBufferingStateUpdate(true);
        }
        (void)fresh->seekTo(targetPositionUs >= 0 ? targetPositionUs : old->getPositionUs(false), true, true);
    } else if (!isBuffering(*fresh) && _isBuffering.load()) {
        _isBuffering = false;
        callOnBufferingStateUpdate(false);
    }
    (void)fresh->play();
    const std::string url = _url;
    const bool posted = _taskQueue.post(TURBO_HERE, [this, old, url, perfect] {
        old->setStatResultAndUpload(0, "play_end");
        old->interruptBlockingCalls();
        onSwitchEnd(url, 0, 0, perfect);
        if (std::shared_ptr<MediaPlayer> current = mediaPlayer()) {
            onVideoSizeChanged(current.get(), getVideoWidth(), getVideoHeight());
        }
        releasePlayer(old);
    });
    // Without the loop (the wrapper is going) the old player still stops.
    if (!posted) releasePlayer(old);
    return true;
}

// ---------------------------------------------------------------------------
// Ending a switch

void MediaPlayerWrapper::onSwitchEnd(const std::string& url, int errorCode, int extra, bool perfect) {
    const int64_t startUs = _switchStartTimeUs.load();
    const int64_t costUs = nowUs() - startUs;
    VLOGI("errorCode:%d, extra:%d, perfectSwitch:%d, cost timeMs:%lld", errorCode, extra, perfect ? 1 : 0,
          static_cast<long long>(startUs > 0 ? costUs / 1000 : 0));
    if (_interrupted.load()) return;
    std::unique_lock lock(_playerLock);
    if (_interrupted.load()) return;
    if (_mediaPlayer) {
        for (const auto& [key, value] : _pendingSwitchSettings) _mediaPlayer->setVeloraSetting(key, value);
        _mediaPlayer->setTargetTimeUs(-1);
    }
    _pendingSwitchSettings.clear();
    std::string reported = url;
    if (reported.empty() && _switchPlayer) reported = _switchUrl;
    if (_switchPlayer) {
        releasePlayer(std::move(_switchPlayer));
        _switchPlayer.reset();
    }
    _switchPrepareState = 0;
    _targetBufferReached = false;
    _switchPlayerReady = false;
    retireSwitchObserverLocked();
    if (errorCode == 0) {
        ++_switchSuccessCount;
        if (_mediaPlayer) {
            if (const auto& stat = _mediaPlayer->stat()) {
                // Only a switch that began has a cost; otherwise the clock's
                // uptime would go into the record.
                if (startUs > 0) {
                    stat->setStat(velora::VeloraStat::STAT_KEY_SWITCH_COST_TIME, static_cast<long long>(costUs / 1000),
                                  true);
                }
                stat->setStat(velora::VeloraStat::STAT_KEY_SWITCH_PLAYER, std::string_view("1"), true);
                if (perfect)
                    stat->setStat(velora::VeloraStat::STAT_KEY_SWITCH_PERFECT_PLAYER, std::string_view("1"), true);
            }
        }
    }
    _switchStartTimeUs = 0;
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(ID_SWITCH_CHECK_TIME_OUT);
    if (errorCode < 0) {
        std::lock_guard statLock(_switchStatLock);
        if (!_switchErrorCodes.empty()) _switchErrorCodes += '|';
        _switchErrorCodes += std::to_string(errorCode);
    }
    const bool oldApi = _oldSwitchApi.load();
    _taskQueue.post(TURBO_HERE, [this, reported, errorCode, extra, oldApi] {
        if (oldApi) {
            callOnSwitchVideoDoneOld(errorCode);
        } else {
            callOnSmoothSwitchVideoEnd(reported, errorCode, extra);
        }
    });
}

}  // namespace r2
