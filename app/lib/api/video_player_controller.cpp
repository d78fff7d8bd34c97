/*
 * Drives one native player through the platform plug-in and mirrors its state in a value.
 * initialize creates the player and subscribes to its two event channels; what they report is
 * folded into the value, whose listeners run at once, and sent on as named events, whose listeners
 * run in a later task on the main thread. While a play runs, a repeating timer asks for the
 * position and reports progress. Callbacks hold the object weakly, so a late answer does not keep
 * it alive. dispose waits until the creation has been answered before it lets the native player
 * go.
 */
#include "app/lib/api/video_player_controller.h"

#include "app/lib/core/util.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace app {

using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

namespace {

constexpr std::chrono::milliseconds kPollInterval{300};
// How long finishDispose waits for the video events to be cancelled before it disposes the native
// player anyway.
constexpr std::chrono::milliseconds kCancelTimeout{300};
constexpr std::chrono::milliseconds kDestroyRelease{1000};
// Starting a play reports progress at once only if more than this is left: at 9.6 s of a 10 s
// video it does, at 9.7 s it does not.
constexpr Duration kProgressMargin = std::chrono::milliseconds(300);

Value msValue(Duration d) { return Value(int64_t{wholeMs(d)}); }

}  // namespace

std::shared_ptr<VideoPlayerController> VideoPlayerController::network(PlayerDeps deps, std::string url,
                                                                      std::map<std::string, std::string> headers) {
    return std::make_shared<VideoPlayerController>(std::move(deps), DataSourceType::network, std::move(url),
                                                   std::move(headers));
}

std::shared_ptr<VideoPlayerController> VideoPlayerController::asset(PlayerDeps deps, std::string name) {
    return std::make_shared<VideoPlayerController>(std::move(deps), DataSourceType::asset, std::move(name),
                                                   std::map<std::string, std::string>{});
}

std::shared_ptr<VideoPlayerController> VideoPlayerController::file(PlayerDeps deps, const std::string& path) {
    return std::make_shared<VideoPlayerController>(std::move(deps), DataSourceType::file,
                                                   path.empty() ? std::string() : "file://" + path,
                                                   std::map<std::string, std::string>{});
}

// Has no data source of its own, so buildDataSource leaves the uri empty; options come from the
// value's videoSource, if it has one.
std::shared_ptr<VideoPlayerController> VideoPlayerController::vps(PlayerDeps deps) {
    return std::make_shared<VideoPlayerController>(std::move(deps), DataSourceType::ums, std::nullopt,
                                                   std::map<std::string, std::string>{});
}

VideoPlayerController::VideoPlayerController(PlayerDeps deps, DataSourceType type,
                                             std::optional<std::string> dataSource,
                                             std::map<std::string, std::string> httpHeaders)
    : _deps(std::move(deps)),
      _dataSourceType(type),
      _dataSource(std::move(dataSource)),
      _httpHeaders(std::move(httpHeaders)) {}

VideoPlayerController::~VideoPlayerController() {
    if (_timer) _timer->cancel();
    if (_destroyTimer) _destroyTimer->cancel();
    // Let go of before the library's statistics came: nobody is left to
    // release the native player on them, so it is released now.
    if (_textureId && !_extendReleased) {
        if (_extendSubscription) _extendSubscription->cancel();
        _deps.platform->releaseExtendChannel(*_textureId);
    }
}

// The value is stored first because the listeners run inside this call and may read it.
// onPlayerValueUpdate is only posted, so its receivers run after them.
void VideoPlayerController::setValue(VideoPlayerValue value) {
    _value = std::move(value);
    // A copy: a listener may remove itself.
    auto listeners = _listeners;
    // Walks the copy without asking the live map, so a listener removed by an earlier one still
    // runs in this round; sendEvent does ask.
    for (auto& [id, listener] : listeners) listener();
    sendValueEvent("onPlayerValueUpdate");
}

void VideoPlayerController::sendValueEvent(const char* name, ValueMap params) {
    sendEvent({name, std::move(params), _value});
}

// Both kinds of listener draw their ids from the same counter, so an id given here is never also
// the id of an event listener.
int VideoPlayerController::addListener(std::function<void()> listener) {
    _listeners[_nextListener] = std::move(listener);
    return _nextListener++;
}

void VideoPlayerController::removeListener(int id) { _listeners.erase(id); }

int VideoPlayerController::addVideoEventListener(std::function<void(const VideoStateEvent&)> onData,
                                                 std::function<void()> onDone) {
    _eventListeners[_nextListener] = {std::move(onData), std::move(onDone)};
    return _nextListener++;
}

// Delivery is posted, never made inside the call, so a caller can finish its own state changes
// before an event listener runs. The object must be owned by a shared_ptr, or the weak pointer is
// empty and the event is dropped.
void VideoPlayerController::sendEvent(VideoStateEvent event) {
    if (_eventsClosed) return;
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    _deps.main->post([weak, event = std::move(event)] {
        auto self = weak.lock();
        if (!self) return;
        auto listeners = self->_eventListeners;
        for (auto& [id, listener] : listeners) {
            // The live map is asked before each call: a listener removed by an earlier one no
            // longer gets this event, and one added during the round starts with the next.
            if (listener.onData && self->_eventListeners.contains(id)) listener.onData(event);
        }
    });
}

// New events are refused from here on, while the listeners stay registered until the posted task
// runs, so events sent earlier still reach them. A second call does nothing, which keeps onDone to
// one call per listener.
void VideoPlayerController::closeEventStream() {
    if (_eventsClosed) return;
    _eventsClosed = true;
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    // After the events already sent.
    _deps.main->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto listeners = std::move(self->_eventListeners);
        self->_eventListeners.clear();
        for (auto& [id, listener] : listeners) {
            if (listener.onDone) listener.onDone();
        }
    });
}

std::string VideoPlayerController::speedText(double speed) { return decimalText(speed); }

DataSource VideoPlayerController::buildDataSource() const {
    DataSource source;
    source.sourceType = _dataSourceType;
    if (_value.videoSource && _value.videoSource->options) source.options = *_value.videoSource->options;
    switch (_dataSourceType) {
        case DataSourceType::asset:
            source.asset = _dataSource;
            break;
        case DataSourceType::network:
            source.uri = _dataSource;
            source.httpHeaders = _httpHeaders;
            break;
        case DataSourceType::file:
        case DataSourceType::ums:
            source.uri = _dataSource;
            break;
    }
    // A videoSource in the value turns the system player off and multiPlayer on; without one,
    // isSystemPlayer keeps its default.
    if (_value.videoSource) source.isSystemPlayer = false;
    source.multiPlayer = _value.videoSource.has_value();
    return source;
}

// Two completers follow the start: _creating ends with the platform's answer to create, and
// dispose waits on it; _initializing ends when the player is ready or has failed, and the caller
// waits on it. Call this once per object, since a second call would replace both.
Future<Unit> VideoPlayerController::initialize() {
    _initializeStarted = true;
    _creating.emplace(_deps.main);
    _initializing.emplace(_deps.main);
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    _deps.platform->create(buildDataSource()).then([weak](const Outcome<int64_t>& created) {
        auto self = weak.lock();
        if (!self) return;
        if (!created) {
            // Completed on every outcome, so that dispose never waits on it.
            self->_creating->fail(created.error());
            self->_initializing->fail(created.error());
            return;
        }
        // Stored before _creating completes, because finishDispose reads the id to know whether
        // there is a native player to dispose.
        self->_textureId = *created;
        self->_creating->complete(Unit{});
        if (self->_isDisposed) return;
        self->_videoSubscription = self->_deps.platform->videoEventsFor(
            *created,
            [weak](const VideoEvent& event) {
                if (auto s = weak.lock()) s->onVideoEvent(event);
            },
            [weak](const Failure& failure) {
                if (auto s = weak.lock()) s->onVideoError(failure);
            });
        self->_extendSubscription = self->_deps.platform->extendEventsFor(*created,
                                                                          [weak](const VideoEvent& event) {
                                                                              if (auto s = weak.lock())
                                                                                  s->onExtendEvent(event);
                                                                          },
                                                                          {});
    });
    return _initializing->future();
}

// Ends the wait for readiness on the first of several events; later ones find the flag set. An
// onError event also ends it with success, so a completed initialize does not prove that the video
// can play.
void VideoPlayerController::markPrepared() {
    if (!_prepared && _initializing) _initializing->complete(Unit{});
    _prepared = true;
}

void VideoPlayerController::onVideoEvent(const VideoEvent& event) {
    if (_isDisposed) return;
    auto mapOf = [&] { return event.map.value_or(ValueMap{}); };
    switch (event.eventType) {
        case VideoEventType::initialized:
            onInitialized(event);
            return;
        case VideoEventType::completed:
            // The position jumps to the duration, since the last poll can be older than the end: a
            // 10 s video last polled at 9.8 s still ends at 10 s.
            setValue(_value.copyWith({.completed = true, .isPlaying = false, .position = _value.duration}));
            stopTimer();
            sendValueEvent("onComplete");
            // Comes after onComplete is sent, because a release closes the event stream and
            // anything sent later would be dropped.
            releaseIfHeldOpen();
            return;
        case VideoEventType::bufferingUpdate: {
            const auto ranges = event.buffered.value_or(std::vector<DurationRange>{});
            setValue(_value.copyWith({.buffered = ranges}));
            ValueList pairs;
            // Each range becomes a pair of milliseconds: 1 s to 4.5 s is sent as [1000, 4500].
            // Missing ranges give an empty list.
            for (const auto& r : ranges) pairs.push_back(ValueList{msValue(r.start), msValue(r.end)});
            sendValueEvent("onBufferUpdate", {{"bufferRange", Value(std::move(pairs))}});
            return;
        }
        case VideoEventType::bufferingStart:
            // A repeated start is ignored, so one stretch of buffering sends one onBufferStart.
            // The end is not filtered this way.
            if (_value.isBuffering) return;
            setValue(_value.copyWith({.isBuffering = true}));
            sendValueEvent("onBufferStart");
            return;
        case VideoEventType::bufferingEnd:
            setValue(_value.copyWith({.isBuffering = false}));
            sendValueEvent("onBufferEnd");
            return;
        case VideoEventType::firstFrame:
            setValue(_value.copyWith({.isFirstFrame = true, .size = event.size}));
            sendValueEvent("onFirstFrame", mapOf());
            return;
        case VideoEventType::bufferPercent: {
            Value kept;
            if (event.map) {
                if (auto it = event.map->find("percent"); it != event.map->end()) kept = it->second;
            }
            // The value stores an integer of either width as 64 bits and anything else as 0, while
            // the event passes on the percent as it came.
            int64_t number = 0;
            if (const int32_t* i = kept.asInt32()) number = *i;
            if (const int64_t* l = kept.asInt64()) number = *l;
            setValue(_value.copyWith({.percent = number}));
            sendValueEvent("onBufferPercent", {{"percent", kept}});
            return;
        }
        case VideoEventType::onError:
            sendValueEvent("onError", mapOf());
            markPrepared();
            releaseIfHeldOpen();
            return;
        // On this channel these two only end the wait for readiness; the same types on the extend
        // channel decide when the player is released.
        case VideoEventType::onStat:
        case VideoEventType::onDestroy:
            markPrepared();
            return;
        case VideoEventType::subtitlesAdded:
            sendValueEvent("onSubtitlesAdded", mapOf());
            return;
        case VideoEventType::subtitlesInit:
            sendValueEvent("onSubtitlesInit");
            return;
        case VideoEventType::subtitlesStart:
            sendValueEvent("onSubtitlesStart");
            return;
        case VideoEventType::subtitlesPause:
            sendValueEvent("onSubtitlesPause");
            return;
        case VideoEventType::subtitlesStop:
            sendValueEvent("onSubtitlesStop");
            return;
        case VideoEventType::subtitlesRender:
            sendValueEvent("onSubtitlesRender", mapOf());
            return;
        case VideoEventType::onAudioNoDriver:
            sendValueEvent("onAudioNoDriver");
            return;
        case VideoEventType::onVeloraLog:
            sendValueEvent("onVeloraLog", mapOf());
            return;
        // Not passed on: applyPlayPause sends its own onStart and onPause.
        case VideoEventType::onStart:
        case VideoEventType::onPause:
        case VideoEventType::unknown:
            return;
    }
}

// Works in a fixed order: fetch the metadata, store the value, complete readiness, apply the
// settings, send onInit. The duration stored on the way is what opens play, pause, seekTo and
// setVolume to the native player.
void VideoPlayerController::onInitialized(const VideoEvent& event) {
    const ValueMap map = event.map.value_or(ValueMap{});
    std::optional<bool> needFirst;
    if (auto it = map.find("needFristFrameCallback"); it != map.end() && it->second.asBool()) {
        needFirst = *it->second.asBool();
    }
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    metaData().then([weak, event, map, needFirst](const Outcome<std::optional<std::string>>& meta) {
        auto self = weak.lock();
        if (!self) return;
        // A failed metadata request only leaves the text empty; the initialisation goes on.
        std::optional<std::string> text = meta ? *meta : std::nullopt;
        self->setValue(self->_value.copyWith(
            {.duration = event.duration, .metaData = text, .needFristFrameCallback = needFirst, .size = event.size}));
        // Readiness is completed before the settings below are requested, so whoever depends on
        // them should wait for onInit instead.
        self->markPrepared();
        // Volume and speed may have been set before there was a native player, when only the value
        // could keep them; they are handed over here.
        auto rest = [weak, map] {
            auto s = weak.lock();
            if (!s || !s->_textureId) return;
            const int64_t id = *s->_textureId;
            s->_deps.platform->setLooping(id, false);
            s->_deps.platform->setVolume(id, s->_value.volume);
            s->_deps.platform->setMute(id, false);
            s->setSpeed(s->_value.speed);
            s->sendValueEvent("onInit", map);
        };
        // With a videoSource, the precise seek options are answered before the rest is applied.
        // Their outcome is ignored, so a failure does not hold back onInit.
        if (self->_value.videoSource) {
            self->enablePreciseSeek(true).then([rest](const Outcome<Unit>&) { rest(); });
        } else {
            rest();
        }
    });
}

// The failure reaches observers through the value: setValue posts its onPlayerValueUpdate before
// releaseIfHeldOpen can close the stream.
void VideoPlayerController::onVideoError(const Failure& failure) {
    setValue(VideoPlayerValue::erroneous(failure.message));
    stopTimer();
    releaseIfHeldOpen();
    // Whoever waits for readiness learns of the failure instead of waiting on.
    if (_initializing) _initializing->fail(failure);
}

void VideoPlayerController::onExtendEvent(const VideoEvent& event) {
    if (event.eventType == VideoEventType::onStat) {
        // Sent before any release below, which would close the stream to it.
        sendValueEvent("onStat", event.map.value_or(ValueMap{}));
        // The library sends a failed play's statistics before its error, and
        // on the other channel; releasing the channel stops the native player
        // and its error would be lost. Until the play has ended, the player
        // and the stream stay open for that error.
        const bool playEnded = _isDisposed || (_prepared && !_value.isPlaying);
        // A prepared play that is paused or completed is released now. One still playing, or not
        // yet prepared, is only marked, and releaseIfHeldOpen finishes the work when it ends.
        if (playEnded) {
            releaseExtend();
        } else {
            _releaseWhenEnded = true;
        }
    } else if (event.eventType == VideoEventType::onDestroy) {
        std::weak_ptr<VideoPlayerController> weak = weak_from_this();
        // The release waits a second, and the flag is checked again when the timer fires, because
        // statistics or the end of the play may have released the channel meanwhile.
        _destroyTimer = _deps.clock->startTimer(kDestroyRelease, false, [weak] {
            auto self = weak.lock();
            if (self && !self->_extendReleased) self->releaseExtend();
        });
    }
}

// Called wherever a play ends: on completion, on an error event, on a failure of the video events
// and on dispose. It acts only if statistics came earlier and were held back.
void VideoPlayerController::releaseIfHeldOpen() {
    if (_releaseWhenEnded && !_extendReleased) releaseExtend();
}

// After this, sendEvent drops everything, so the last events must be sent first. The flag keeps
// the destructor from releasing the channel a second time.
void VideoPlayerController::releaseExtend() {
    closeEventStream();
    if (_extendSubscription) _extendSubscription->cancel();
    if (_textureId) _deps.platform->releaseExtendChannel(*_textureId);
    _extendReleased = true;
}

// The answer of calls that had nothing to do; to the caller, a skipped call looks like one that
// succeeded.
Future<Unit> VideoPlayerController::ready() const { return Future<Unit>::ready(_deps.main, Unit{}); }

// Before the duration is known only the value changes, and onInitialized does not start the play
// by itself, so play has to be called once the player is ready.
Future<Unit> VideoPlayerController::play() {
    setValue(_value.copyWith({.completed = false, .isPlayed = true, .isPlaying = true}));
    return applyPlayPause();
}

Future<Unit> VideoPlayerController::pause() {
    setValue(_value.copyWith({.isPlaying = false}));
    return applyPlayPause();
}

void VideoPlayerController::progressEvent() {
    sendValueEvent("onProgressUpdate", {{"position", msValue(_value.position)},
                                        {"duration", msValue(_value.duration.value_or(Duration{}))}});
}

Future<Unit> VideoPlayerController::applyPlayPause() {
    if (!_value.duration || _isDisposed || !_textureId) return ready();
    if (!_value.isPlaying) {
        // Sent as soon as the pause is requested, whereas onStart waits for the native player's
        // answer and is left out if the play fails.
        sendValueEvent("onPause");
        stopTimer();
        return _deps.platform->pause(*_textureId);
    }
    if (*_value.duration - _value.position > kProgressMargin) progressEvent();
    Completer<Unit> done(_deps.main);
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    _deps.platform->play(*_textureId).then([weak, done](const Outcome<Unit>& played) mutable {
        if (auto self = weak.lock(); self && played) {
            self->sendValueEvent("onStart", {});
            self->startTimer();
        }
        done.complete(played);
    });
    return done.future();
}

// Stops the earlier timer first, so calling play twice does not leave two timers polling.
void VideoPlayerController::startTimer() {
    stopTimer();
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    _timer = _deps.clock->startTimer(kPollInterval, true, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void VideoPlayerController::stopTimer() {
    if (_timer) _timer->cancel();
    _timer.reset();
}

void VideoPlayerController::tick() {
    if (_isDisposed) {
        stopTimer();
        return;
    }
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    // The position is answered later, so disposal is checked again in the callback; without that,
    // a late answer would change the value of a disposed player.
    position().then([weak](const Outcome<std::optional<Duration>>& position) {
        auto self = weak.lock();
        if (!self) return;
        if (self->_isDisposed) {
            self->stopTimer();
            return;
        }
        // A failed or empty answer keeps the last known position and sends no progress.
        if (!position || !*position) return;
        // progressEvent reads the position from the value, so the value is updated first.
        self->setValue(self->_value.copyWith({.position = **position}));
        self->progressEvent();
    });
}

Future<Unit> VideoPlayerController::seekTo(Duration position) {
    if (_isDisposed || !_value.duration || !_textureId) return ready();
    // Limits the target to the video: with a duration of 60 s, a seek to 75 s goes to 60 s and one
    // to -5 s goes to 0.
    const Duration clamped = std::clamp(position, Duration{0}, *_value.duration);
    Completer<Unit> done(_deps.main);
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    _deps.platform->seekTo(*_textureId, clamped).then([weak, done, clamped](const Outcome<Unit>& sought) mutable {
        // The position changes only once the seek has succeeded; a failed one leaves it alone, and
        // the caller gets the failure.
        if (auto self = weak.lock(); self && sought) self->setValue(self->_value.copyWith({.position = clamped}));
        done.complete(sought);
    });
    return done.future();
}

Future<std::optional<Duration>> VideoPlayerController::position() {
    using Answer = std::optional<Duration>;
    if (_isDisposed) return Future<Answer>::ready(_deps.main, Answer{});
    return _deps.platform->getPosition(_textureId).map<Answer>([](const Duration& d) {
        return Outcome<Answer>(Answer(d));
    });
}

Future<std::optional<std::string>> VideoPlayerController::metaData() {
    using Answer = std::optional<std::string>;
    if (_isDisposed || !_textureId) return Future<Answer>::ready(_deps.main, Answer{});
    return _deps.platform->getMetaData(*_textureId);
}

// The clamped volume is kept in the value even when the native player cannot take it yet, and
// onInitialized sends it later; 1.5 is kept as 1.0.
Future<Unit> VideoPlayerController::setVolume(double volume) {
    const double clamped = std::clamp(volume, 0.0, 1.0);
    setValue(_value.copyWith({.volume = clamped}));
    if (!_value.duration || _isDisposed || !_textureId) return ready();
    return _deps.platform->setVolume(*_textureId, clamped);
}

// onInitialized calls this too, so onSpeedChange is also sent just before onInit, even if nobody
// changed the speed.
void VideoPlayerController::setSpeed(VideoPlaySpeed speed) {
    setValue(_value.copyWith({.speed = speed}));
    sendValueEvent("onSpeedChange", {{"speed", Value(speed.speed)}});
    if (_textureId) _deps.platform->setOption("rw.instance.set_playback_speed", speedText(speed.speed), *_textureId);
}

Future<Unit> VideoPlayerController::enablePreciseSeek(bool enable) {
    if (!_value.duration || _isDisposed || !_textureId) return ready();
    const std::string flag = enable ? "1" : "0";
    const int64_t id = *_textureId;
    // The continuation holds the platform and the id rather than the object, so the second option
    // does not need this player to be alive.
    auto platform = _deps.platform;
    return afterward(platform->setOption("rw.instance.precise_seek", flag, id), _deps.main,
                     [platform, flag, id] { return platform->setOption("rw.instance.enable_precise_seek", flag, id); });
}

// Without a native player the request is dropped and not remembered, unlike volume and speed. The
// same holds for selectSubtitles.
void VideoPlayerController::addSubtitles(const std::string& description) {
    if (_textureId) _deps.platform->setOption("rw.instance.add_subtitle", description, *_textureId);
}

void VideoPlayerController::selectSubtitles(const std::string& track) {
    if (_textureId) _deps.platform->setOption("rw.instance.select_subtitle", track, *_textureId);
}

// Changes only the value and tells the observers; turning the screen is a separate call.
void VideoPlayerController::enterFullScreen() {
    setValue(_value.copyWith({.fullScreen = true}));
    sendValueEvent("onEnterFullScreen");
}

void VideoPlayerController::exitFullScreen() {
    setValue(_value.copyWith({.fullScreen = false}));
    sendValueEvent("onExitFullScreen");
}

// Sent with id 0 while there is no native player, so the request goes out either way. Landscape
// does the same.
Future<std::optional<bool>> VideoPlayerController::setOrientationPortrait() {
    return _deps.platform->setOrientationPortrait(_textureId.value_or(0));
}

Future<std::optional<bool>> VideoPlayerController::setOrientationLandscape() {
    return _deps.platform->setOrientationLandscape(_textureId.value_or(0));
}

Future<Unit> VideoPlayerController::dispose() {
    auto done = std::make_shared<Completer<Unit>>(_deps.main);
    // Nothing native was ever requested, so the object is only cleared, and neither a value update
    // nor onDestroy is sent.
    if (!_initializeStarted) {
        if (!_isDisposed) {
            _isDisposed = true;
            _value = VideoPlayerValue{};
            _listeners.clear();
        }
        done->complete(Unit{});
        return done->future();
    }
    std::weak_ptr<VideoPlayerController> weak = weak_from_this();
    // The id is unknown until the creation is answered; disposing earlier would leave the native
    // player that arrives afterwards with nobody to dispose it.
    _creating->future().then([weak, done](const Outcome<Unit>& created) {
        auto self = weak.lock();
        if (!self) {
            done->complete(Unit{});
            return;
        }
        self->finishDispose(done, !created);
    });
    return done->future();
}

Future<Unit> VideoPlayerController::finishDispose(std::shared_ptr<Completer<Unit>> done, bool createFailed) {
    // A repeated dispose ends here and succeeds at once, without waiting for the first one's
    // native disposal.
    if (_isDisposed) {
        done->complete(Unit{});
        return done->future();
    }
    _prepared = false;
    // The disposed value and onDestroy go out first, because releaseIfHeldOpen below may close the
    // stream.
    setValue(_value.copyWith({.disposed = true}));
    sendValueEvent("onDestroy");
    _isDisposed = true;
    stopTimer();
    // If the statistics have not come yet, the extend channel and the stream stay open;
    // onExtendEvent still accepts them after disposal and then releases both.
    releaseIfHeldOpen();
    // Without a native player there is nothing to cancel or dispose.
    if (createFailed || !_textureId) {
        done->complete(Unit{});
        return done->future();
    }
    const int64_t id = *_textureId;
    auto platform = _deps.platform;
    auto sendDispose = [platform, id, done] {
        platform->dispose(id).then([done](const Outcome<Unit>& r) { done->complete(r); });
    };
    if (!_videoSubscription) {
        sendDispose();
        return done->future();
    }
    // The native player is disposed even when the cancellation is slow.
    auto once = std::make_shared<bool>(false);
    // The timer and the cancellation race, and the first to arrive sends the dispose. A
    // cancellation answered after 500 ms finds the flag already set by the timer at 300 ms and
    // does nothing more.
    auto proceed = [once, sendDispose](bool timedOut) {
        if (*once) return;
        *once = true;
        if (timedOut) std::fprintf(stderr, "app: cancelling the video events timed out; disposing anyway\n");
        sendDispose();
    };
    auto guard = _deps.clock->startTimer(kCancelTimeout, false, [proceed] { proceed(true); });
    _videoSubscription->cancel().then([proceed, guard](const Outcome<Unit>&) {
        guard->cancel();
        proceed(false);
    });
    return done->future();
}

}  // namespace app
