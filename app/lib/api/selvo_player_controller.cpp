/*
 * Drives one video from start to disposal behind a facade: it builds the native player, turns the
 * player's events into store actions, and passes the events on to observers. init() builds the
 * player and its helpers, startPlay() runs init() again and starts playback, and destroy()
 * disposes the player so that a later start builds a new one. The pending start and the pending
 * destroy are held as completers, which keep the two from overlapping. Callbacks mostly hold the
 * facade weakly; a running destroy holds it strongly. EventHandler sits on top and handles the
 * retry click and the full-screen round trip.
 */
#include "app/lib/api/selvo_player_controller.h"

#include <algorithm>
#include <utility>

#include "app/lib/core/util.h"

namespace app {

using embedding::Value;
using embedding::ValueMap;

namespace {

constexpr std::chrono::milliseconds kFullScreenPop{800};
// Ten position polls: a seek under load takes well under that.
constexpr std::chrono::milliseconds kStartPictureWait{3000};

Future<Unit> done(const std::shared_ptr<embedding::MainThread>& main) { return Future<Unit>::ready(main, Unit{}); }

}  // namespace

VideoInit& VideoInit::instance() {
    static VideoInit init;
    return init;
}

Future<Unit> VideoInit::init(VideoPlayerPlatform& platform, ValueMap options) {
    _options = std::move(options);
    return platform.init();
}

void PlayerLifecycleObserver::didChangeAppLifecycleState(State state) {
    auto player = _player.lock();
    if (!player || player->isDisposed()) return;
    if (state == State::inactive || state == State::paused) {
        // Only a playing video is paused and remembered, so coming back does not start one the
        // user had paused. When inactive is followed by paused, the second state finds nothing
        // playing and leaves the memory as it is.
        if (player->value().isPlaying) {
            _wasPlaying = true;
            player->pause();
        }
    } else if (state == State::resumed && _wasPlaying) {
        _wasPlaying = false;
        player->play();
    }
}

std::shared_ptr<SelvoPlayerController> SelvoPlayerController::create(PlayerDeps deps, VideoSource source) {
    auto facade = std::make_shared<SelvoPlayerController>(std::move(deps), std::move(source));
    // Not done in the constructor: init() calls weak_from_this(), which gives an empty pointer
    // until a shared_ptr owns the object.
    facade->init();
    return facade;
}

SelvoPlayerController::SelvoPlayerController(PlayerDeps deps, VideoSource source)
    : _deps(std::move(deps)), _source(std::move(source)), _store(makeVideoStore(_deps.clock)) {}

namespace {

std::map<std::string, SelvoPlayerController::ControllerMaker>& defaultControllerMakers() {
    // Built on first use, so addDefaultController can be called from static initialisers in any
    // order.
    static std::map<std::string, SelvoPlayerController::ControllerMaker> makers;
    return makers;
}

}  // namespace

void SelvoPlayerController::addDefaultController(const std::string& key, ControllerMaker maker) {
    defaultControllerMakers()[key] = std::move(maker);
}

void SelvoPlayerController::initRegistersPlugin() {
    for (const auto& [key, maker] : defaultControllerMakers()) {
        auto& made = _defaults[key];
        // A maker runs once per facade and its controller is kept, so a rebuilt player meets the
        // same controllers. Registering again on a later init() puts the default back over an
        // entry set under the same key.
        if (!made) made = maker();
        registerController(key, made);
    }
}

void SelvoPlayerController::init() {
    // A live player is kept, which lets startPlay() call init() on every start. After a disposal
    // the code below builds a new player.
    if (_player && !_player->isDisposed()) {
        initRegistersPlugin();
        return;
    }
    switch (_source.dataSourceType) {
        case DataSourceType::network:
            _player = VideoPlayerController::network(_deps, _source.url, _source.headers);
            break;
        case DataSourceType::file:
            _player = VideoPlayerController::file(_deps, _source.url);
            break;
        case DataSourceType::asset:
            _player = VideoPlayerController::asset(_deps, _source.url);
            break;
        case DataSourceType::ums:
            _player = VideoPlayerController::vps(_deps);
            // No request encryption is installed: the parse cannot be sent.
            onFlvFail(-2, "need encrypt method");
            break;
    }
    // The global options step in only for a source that brings none of its own.
    if (!_source.options) _source = _source.copyWith(VideoInit::instance().globalOptions());
    _player->setValue(_player->value().copyWith({.isLooping = false, .videoSource = _source}));
    std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
    // The facade owns the player and the player holds this listener, so a strong capture would
    // keep both alive for good.
    _player->addVideoEventListener([weak](const VideoStateEvent& event) {
        if (auto self = weak.lock()) self->onEvent(event);
    });
    _lifecycle = std::make_unique<PlayerLifecycleObserver>(_player);
    // A rebuild makes a new bus: listeners registered on the former one do not carry over and must
    // register again.
    _eventManager = std::make_unique<TAQOPlayerEventManger>();
    _destroyed = false;
    _store->dispatch(InitAction{_source, std::make_shared<StatInfo>()});
    initRegistersPlugin();
}

void SelvoPlayerController::onFlvFail(int64_t code, const std::string&) {
    if (_destroyed) return;
    const ErrorInfo error{ErrorType::vps, code};
    _store->dispatch(PlayerStateAction{PlayerState::error, error});
    _store->dispatch(
        StatAction{.event = {"onError", {}, std::nullopt, error}, .error = error, .statObserver = _statObserver});
}

void SelvoPlayerController::failLoad(ErrorInfo error, std::function<void()> retry) {
    // While a retry is held, startPlay() answers at once and leaves the player alone, so the way
    // forward is retryLoad().
    _loadRetry = std::move(retry);
    _store->dispatch(PlayerStateAction{PlayerState::error, error});
}

void SelvoPlayerController::retryLoad() {
    if (!_loadRetry || _destroyed) return;
    _store->dispatch(PlayerStateAction{PlayerState::asyncPreparing});
    // The start-loading spinner shows while the load takes long.
    if (_player) _player->sendEvent({"onStartLoading", {}, std::nullopt, std::nullopt, false});
    _loadRetry();
}

Future<Unit> SelvoPlayerController::startPlay() {
    if (_loadRetry) return done(_deps.main);
    std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
    // Holds the facade weakly, because it may have to wait for a running destroy, and the caller
    // may let go of the facade meanwhile.
    auto begin = [weak, main = _deps.main]() -> Future<Unit> {
        auto self = weak.lock();
        if (!self) return done(main);
        // Needed after a destroy, which leaves a disposed player behind.
        self->init();
        self->_store->dispatch(StatAction{.event = {"onStartLoading", {{"scene", Value("default")}}},
                                          .statObserver = self->_statObserver});
        if (self->_player) self->_player->sendEvent({"onStartLoading", {}, std::nullopt, std::nullopt, false});
        return self->playVideo();
    };
    // Starting during a disposal would reuse the player being torn down, so the start waits until
    // finishDestroy() completes this future.
    if (_destroying) return afterward(_destroying->future(), _deps.main, begin);
    return begin();
}

Future<Unit> SelvoPlayerController::playVideo() {
    // _starting stays set after the start has completed, until finishDestroy() resets it. A second
    // call in that time answers done at once, even if the first start is still running.
    if (_starting) return done(_deps.main);
    _starting.emplace(_deps.main);
    _initialised = false;
    auto started = _starting->future();
    std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
    std::weak_ptr<VideoPlayerController> player = _player;
    _player->initialize().then([weak, player](const Outcome<Unit>& ready) {
        auto self = weak.lock();
        if (!self) return;
        if (ready) {
            // Set only on success and before the completer finishes; destroy() reads it to decide
            // whether to wait for the start.
            self->_initialised = true;
            if (auto p = player.lock()) p->play();
        }
        if (self->_starting) self->_starting->complete(ready);
    });
    return started;
}

// Notes where the player stood when the start seek was asked for. pictureHeld() takes a position
// other than this one as the sign that the seek has landed, and the timer covers a seek that ends
// at the same place.
void SelvoPlayerController::startSought() {
    _startSought = true;
    if (!_player) return;
    _soughtAt = _player->value().position;
    std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
    // Drops timers that have run out, so the list does not grow with every seek.
    std::erase_if(_timers, [](const auto& t) { return !t->active(); });
    _timers.push_back(_deps.clock->startTimer(kStartPictureWait, false, [weak] {
        auto self = weak.lock();
        if (!self || !self->_pictureHeld || self->_startWaitOver) return;
        self->_startWaitOver = true;
        // The value is unchanged; dispatching it gives the store's listeners a reason to ask
        // pictureHeld() again.
        if (self->_store && self->_player) self->_store->dispatch(PlayerValueAction{self->_player->value()});
    }));
    // The widget learns it from the store, as it learns the first frame.
    if (_store) _store->dispatch(PlayerValueAction{_player->value()});
}

// Tells whether the picture must stay hidden, and releases the hold for good once it may show.
// That takes a start seek, a first frame, and either a moved position or the end of the wait. With
// the position noted at 0 s, a frame at 0 s stays hidden; an update to 90 s shows it, and so does
// the timer after 3000 ms.
bool SelvoPlayerController::pictureHeld() const {
    if (!_pictureHeld) return false;
    if (!_startSought || !_player || !_player->value().isFirstFrame) return true;
    if (!_startWaitOver && _player->value().position == _soughtAt) return true;
    // Once shown it stays shown: a later seek to the same place is no start.
    _pictureHeld = false;
    return false;
}

Future<Unit> SelvoPlayerController::playSmart() {
    // Prepared means a known duration on a player that is not disposed. A disposed player may
    // still hold its old duration, which is why isInit() would not do here.
    if (!isPrepared()) return startPlay();
    return _player->play();
}

void SelvoPlayerController::replay() {
    if (!_player) return;
    _player->sendEvent({"onReplay", {}, std::nullopt, std::nullopt, false});
    _player->play();
}

void SelvoPlayerController::seekTo(int64_t seconds) {
    if (_player) _player->seekTo(std::chrono::seconds(seconds));
}

bool SelvoPlayerController::isPlaying() const { return _player && _player->value().isPlaying; }

bool SelvoPlayerController::isPrepared() const {
    return _player && !_player->isDisposed() && _player->value().duration.has_value();
}

bool SelvoPlayerController::isInit() const { return _player && _player->value().duration.has_value(); }

void SelvoPlayerController::selectSubtitles(const std::string& selection) {
    if (_player) _player->selectSubtitles(selection);
}

int SelvoPlayerController::addVideoObserver(Observer observer) {
    _observers[_nextObserver] = std::move(observer);
    // Returns the id just used and moves on, so an id is not handed out twice and a stale one
    // cannot remove a newer observer.
    return _nextObserver++;
}

void SelvoPlayerController::removeVideoObserver(int id) { _observers.erase(id); }

void SelvoPlayerController::registerController(const std::string& key, std::shared_ptr<SelvoBaseController> c) {
    _registry[key] = std::move(c);
}

std::shared_ptr<SelvoBaseController> SelvoPlayerController::getSelvoController(const std::string& key) const {
    auto it = _registry.find(key);
    return it == _registry.end() ? nullptr : it->second;
}

void SelvoPlayerController::notifyObservers(const VideoStateEvent& event) {
    // A copy, so an observer may add or remove observers while it is called. One removed during
    // the round still gets this event.
    auto observers = _observers;
    for (auto& [id, observer] : observers) observer(event);
}

void SelvoPlayerController::attachController(int64_t hash) {
    _attached.push_back(hash);
    notifyObservers({"onAttach", {{"hashCode", Value(int64_t{hash})}}});
}

void SelvoPlayerController::detachController(int64_t hash) {
    auto it = std::find(_attached.begin(), _attached.end(), hash);
    if (it != _attached.end()) _attached.erase(it);
    // Announces the most recent controller that is left. After attaching 7 and then 9, detaching 9
    // sends onAttach with 7; detaching the last one sends nothing.
    if (!_attached.empty()) notifyObservers({"onAttach", {{"hashCode", Value(int64_t{_attached.back()})}}});
}

// Handles an event in a fixed order: the player state first, then the statistics, then the
// observers. An observer that reads the store therefore finds the state this event led to. The
// event is copied because hasParams is changed on the way.
void SelvoPlayerController::onEvent(const VideoStateEvent& incoming) {
    VideoStateEvent event = incoming;
    const std::string& name = event.name;
    std::optional<ErrorInfo> statError;
    if (name == "onComplete") {
        _store->dispatch(PlayerStateAction{PlayerState::completed});
    } else if (name == "onStart") {
        _store->dispatch(PlayerStateAction{PlayerState::started});
    } else if (name == "onPause") {
        _store->dispatch(PlayerStateAction{PlayerState::paused});
    } else if (name == "onError") {
        // The kind of error depends on what the event carries: its own error comes first, then
        // parameters make it a player error, and with neither it stays a net error without a code.
        ErrorInfo error{ErrorType::net, std::nullopt};
        if (event.error) {
            error = *event.error;
        } else if (event.hasParams) {
            std::optional<int64_t> extra;
            if (auto it = event.params.find("extra"); it != event.params.end()) {
                // The code may arrive in either integer width, so both are tried. An extra of -5
                // gives a player error with code -5; a missing extra or one of another type leaves
                // the code empty.
                if (const int32_t* i = it->second.asInt32()) extra = *i;
                if (const int64_t* l = it->second.asInt64()) extra = *l;
            }
            error = ErrorInfo{ErrorType::player, extra};
        }
        // Must read hasParams as it came in, before it is set to true further down. An error event
        // sent without parameters changes the state but gives the statistics no error.
        if (event.hasParams) statError = error;
        _store->dispatch(PlayerStateAction{PlayerState::error, error});
    } else if (name == "onInit") {
        _store->dispatch(PlayerStateAction{PlayerState::initialized});
    } else if (name == "onDestroy") {
        _store->dispatch(PlayerStateAction{PlayerState::end});
    } else if (name == "onPlayerValueUpdate") {
        if (event.value) _store->dispatch(PlayerValueAction{*event.value});
    } else if (name == "onEnterFullScreen") {
        pushScene();
    } else if (name == "onFullScreenHide") {
        std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
        std::erase_if(_timers, [](const auto& t) { return !t->active(); });
        // The scene is popped 800 ms after the hide event, and not at all if the facade is gone by
        // then.
        _timers.push_back(_deps.clock->startTimer(kFullScreenPop, false, [weak] {
            if (auto self = weak.lock()) self->popScene();
        }));
    }
    event.hasParams = true;
    std::optional<VideoPlayerValue> value;
    if (_player) value = _player->value();
    _store->dispatch(StatAction{event, statError, value, _statObserver});
    notifyObservers(event);
}

Future<Unit> SelvoPlayerController::destroy() {
    if (_player) _player->sendEvent({"beforeDestroy", {}, std::nullopt, std::nullopt, false});
    // A started destroy runs to its end even when its caller lets go of the
    // facade: the native player is disposed either way.
    auto rest = [self = shared_from_this()]() -> Future<Unit> { return self->finishDestroy(); };
    // Waits only for a start whose initialize has succeeded. One that is still pending or has
    // failed does not hold up the disposal.
    if (_initialised && _starting) return afterward(_starting->future(), _deps.main, rest);
    return rest();
}

Future<Unit> SelvoPlayerController::finishDestroy() {
    std::weak_ptr<SelvoPlayerController> weak = weak_from_this();
    // The clean-up shared by both ways out. Clearing _starting lets playVideo() run again, and
    // completing _destroying releases the caller of destroy() and a startPlay() that came in
    // meanwhile.
    auto always = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->_lifecycle.reset();
        self->_starting.reset();
        if (self->_destroying) {
            self->_destroying->complete(Unit{});
            self->_destroying.reset();
        }
        if (self->_eventManager) self->_eventManager->dispose();
    };
    if (_destroyed || !_player) {
        always();
        return done(_deps.main);
    }
    _destroying.emplace(_deps.main);
    auto finished = _destroying->future();
    auto player = _player;
    // Runs whether the disposal succeeded or failed, so a native error does not leave waiting
    // callers stuck.
    player->dispose().then([self = shared_from_this(), player, always](const Outcome<Unit>&) {
        const auto& error = self->_store->state().error;
        if (error && error->type == ErrorType::vps)
            player->sendEvent({"onDestroy", {}, std::nullopt, std::nullopt, false});
        player->setValue(player->value().copyWith({}));
        // Set before always() releases a waiting startPlay(), whose init() sets it back to false;
        // in the other order this line could undo that.
        self->_destroyed = true;
        always();
    });
    return finished;
}

namespace {

// On the desktop the plug-in has no system bars to hide: its
// not-implemented answer is as good as done.
Future<Unit> systemBar(VideoPlayerPlatform& platform, const std::shared_ptr<embedding::MainThread>& main, bool show) {
    Completer<Unit> done(main);
    // The completer is captured by copy and completed through that copy, while the future is taken
    // from the local one. Errors other than not-implemented go through to the caller.
    platform.setSystemBar(show).then([done](const Outcome<Unit>& r) mutable {
        if (!r && r.error().notImplemented()) {
            done.complete(Unit{});
        } else {
            done.complete(r);
        }
    });
    return done.future();
}

}  // namespace

EventHandler::EventHandler(std::shared_ptr<SelvoPlayerController> controller, std::shared_ptr<PageNavigator> navigator)
    : _controller(controller), _navigator(std::move(navigator)), _main(controller ? controller->deps().main : nullptr) {
    // Captures a bare this, so the callback must be off the bus before the handler dies; the
    // destructor sees to that.
    _onEnterFullScreen = makeCallback([this](const Value&) { enterFullScreen(); });
    if (controller && controller->eventManager()) {
        controller->eventManager()->registerEvent(std::string("enterFullScreen"), _onEnterFullScreen);
    }
}

EventHandler::~EventHandler() { unregisterEvent(); }

void EventHandler::unregisterEvent() {
    auto controller = _controller.lock();
    if (controller && controller->eventManager()) {
        // Needs the same shared object that was registered, as the bus compares callbacks by
        // identity.
        controller->eventManager()->removeEvent(std::string("enterFullScreen"), _onEnterFullScreen);
    }
}

void EventHandler::handleNotification(const std::string& click) {
    if (click == "retryClick") {
        handleRetry();
    } else if (click == "enterFullClick") {
        enterFullScreen();
    }
}

void EventHandler::handleRetry() {
    auto controller = _controller.lock();
    // A failed load has its own retry and goes first; initializing the player again would not
    // repeat the load.
    if (controller && controller->loadFailed()) {
        controller->retryLoad();
        return;
    }
    if (!controller || !controller->player()) return;
    const auto& error = controller->store().state().error;
    // A video-parse failure would ask the parse client again; the app has none.
    if (error && error->type == ErrorType::vps) return;
    auto player = controller->player();
    player->setValue(player->value().copyWith({}));
    controller->store().dispatch(PlayerStateAction{PlayerState::asyncPreparing});
    std::weak_ptr<VideoPlayerController> weak = player;
    // Initializes the existing player directly, because playVideo() would return at once while
    // _starting is still set.
    player->initialize().then([weak](const Outcome<Unit>& ready) {
        if (auto p = weak.lock(); p && ready) p->play();
    });
}

// Hides the system bars, turns the screen if the video's shape asks for it, opens the full-screen
// page, and undoes these steps when the page's future completes. The returned future finishes
// after that, not when the page opens. The callbacks use copies of locals and no members, so the
// handler may go away while the page is up.
Future<Unit> EventHandler::enterFullScreen() {
    auto controller = _controller.lock();
    if (!controller || !controller->player()) return Future<Unit>::ready(_main, Unit{});
    auto player = controller->player();
    auto platform = controller->deps().platform;
    const auto main = controller->deps().main;
    auto navigator = _navigator;
    Completer<Unit> finished(main);
    systemBar(*platform, main, false);
    const auto size = player->value().size;
    bool changed = false;
    // Ready from the start, so the page opens through the same path when no turn is needed.
    Future<std::optional<bool>> orientation = Future<std::optional<bool>>::ready(main, std::nullopt);
    // An unknown size is treated as landscape. A 1920 by 1080 video turns a portrait screen to
    // landscape, and a 1080 by 1920 one turns a landscape screen to portrait; a square video
    // counts as landscape.
    if (!size) {
        orientation = player->setOrientationLandscape();
        changed = true;
    } else if (size->height <= size->width) {
        if (navigator->screenIsPortrait()) {
            orientation = player->setOrientationLandscape();
            changed = true;
        }
    } else if (!navigator->screenIsPortrait()) {
        orientation = player->setOrientationPortrait();
        changed = true;
    }
    std::weak_ptr<VideoPlayerController> weak = player;
    orientation.then([=](const Outcome<std::optional<bool>>&) mutable {
        navigator->push("videoFullScreen").then([=](const Outcome<Unit>&) mutable {
            auto p = weak.lock();
            if (!p) {
                finished.complete(Unit{});
                return;
            }
            // The facade's onEvent() answers this event by starting the delayed popScene().
            p->sendEvent({.name = "onFullScreenHide", .hasParams = false});
            systemBar(*platform, main, true).then([=](const Outcome<Unit>& shown) mutable {
                // A failure to show the bars goes to the caller, and the turn back is skipped.
                if (!shown) {
                    finished.complete(shown);
                    return;
                }
                auto q = weak.lock();
                // Turns back only what was turned on the way in, so a screen that already matched
                // the video is left alone. The 1920 by 1080 video from above goes back to
                // portrait.
                if (changed && q) {
                    if (!size || size->height <= size->width) {
                        q->setOrientationPortrait();
                    } else {
                        q->setOrientationLandscape();
                    }
                }
                finished.complete(Unit{});
            });
        });
    });
    return finished.future();
}

}  // namespace app
