#pragma once

// The one object through which the app drives a play: owns the player
// controller and the play's store, turns the player's state events into
// store actions and hands every event on to its observers, keeps the
// full-screen scene list and the player widgets that show it. UI thread
// only; create with std::make_shared, then call start().
//
//   auto play = SelvoPlayerController::create(deps, source);
//   play->playSmart();
//   ...; play->destroy();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/api/player_event_bus.h"
#include "app/lib/api/video_player_controller.h"
#include "app/lib/store/video_state.h"

namespace app {

// The process-wide player options, sent once with the plug-in's "init".
class VideoInit {
public:
    static VideoInit& instance();
    Future<Unit> init(VideoPlayerPlatform& platform, embedding::ValueMap options);
    const embedding::ValueMap& globalOptions() const { return _options; }

private:
    embedding::ValueMap _options;
};

// Scene codes; only 1000, the full-screen scene, is used. Never two 1000s
// in a row.
class PlayerUseSceneHandler {
public:
    static constexpr int kFullScreen = 1000;
    bool canUse() const { return !_scenes.empty() && _scenes.back() == kFullScreen; }
    void push() {
        if (!canUse()) _scenes.push_back(kFullScreen);
    }
    void pop() {
        if (canUse()) _scenes.pop_back();
    }
    const std::vector<int>& scenes() const { return _scenes; }

private:
    std::vector<int> _scenes;
};

// What an overlay registers with the facade under its widget id.
class SelvoBaseController {
public:
    virtual ~SelvoBaseController() = default;
};

// Pauses a playing player when the application goes to the background and
// plays it again when it comes back.
class PlayerLifecycleObserver {
public:
    enum class State { resumed, inactive, paused, detached };
    explicit PlayerLifecycleObserver(std::weak_ptr<VideoPlayerController> player) : _player(std::move(player)) {}
    void didChangeAppLifecycleState(State state);

private:
    std::weak_ptr<VideoPlayerController> _player;
    bool _wasPlaying = false;
};

class SelvoPlayerController : public std::enable_shared_from_this<SelvoPlayerController> {
public:
    using Observer = std::function<void(const VideoStateEvent&)>;

    static std::shared_ptr<SelvoPlayerController> create(PlayerDeps deps, VideoSource source);
    SelvoPlayerController(PlayerDeps deps, VideoSource source);

    Future<Unit> startPlay();
    // The play's source could not be found (its load failed): the store
    // holds `error`, so the layouts show their error view; nothing starts a
    // native player, and the page's retry runs `retry` in place of
    // preparing the player again.
    void failLoad(ErrorInfo error, std::function<void()> retry);
    bool loadFailed() const { return static_cast<bool>(_loadRetry); }
    // Shows the loading state and runs the retry of a failed load.
    void retryLoad();
    Future<Unit> playSmart();
    void replay();
    void seekTo(int64_t seconds);
    bool isPlaying() const;
    bool isPrepared() const;
    bool isInit() const;
    void selectSubtitles(const std::string& selection);
    void pushScene() { _scenes.push(); }
    void popScene() { _scenes.pop(); }
    const PlayerUseSceneHandler& scenes() const { return _scenes; }

    // The sub-controllers every play starts with, by widget id, each made
    // once per facade and registered again on each start. The layers above
    // the facade (the overlays) add their makers while the program starts.
    using ControllerMaker = std::function<std::shared_ptr<SelvoBaseController>()>;
    static void addDefaultController(const std::string& key, ControllerMaker maker);

    int addVideoObserver(Observer observer);
    void removeVideoObserver(int id);
    void registerController(const std::string& key, std::shared_ptr<SelvoBaseController> controller);
    std::shared_ptr<SelvoBaseController> getSelvoController(const std::string& key) const;
    void attachController(int64_t hash);
    void detachController(int64_t hash);
    const std::vector<int64_t>& attached() const { return _attached; }

    Future<Unit> destroy();

    const std::shared_ptr<VideoPlayerController>& player() const { return _player; }
    VideoStore& store() { return *_store; }
    const VideoSource& source() const { return _source; }
    const PlayerDeps& deps() const { return _deps; }
    bool destroyed() const { return _destroyed; }
    // A play that starts at a position seeks before it plays, while the
    // player may already show the video's first picture: the picture stays
    // hidden until the start's seek is answered, a frame has come and the
    // play has moved from where the seek left it. An answered seek is not a
    // shown one: the player shows its earlier picture until the seek's first
    // frame, and reports the seek's target as its position till then.
    void holdPictureUntilFirstFrame() {
        _pictureHeld = true;
        _startSought = false;
        _startWaitOver = false;
    }
    // Answered either way; a play that never moves (paused, or a seek the
    // player let go) shows its picture after a bounded wait.
    void startSought();
    bool pictureHeld() const;
    PlayerLifecycleObserver* lifecycleObserver() const { return _lifecycle.get(); }
    // The per-player bus of the overlays; absent after destroy.
    TAQOPlayerEventManger* eventManager() const { return _eventManager.get(); }

private:
    void init();
    void initRegistersPlugin();
    Future<Unit> playVideo();
    void onEvent(const VideoStateEvent& event);
    void onFlvFail(int64_t code, const std::string& text);
    void notifyObservers(const VideoStateEvent& event);
    Future<Unit> finishDestroy();

    PlayerDeps _deps;
    VideoSource _source;
    std::unique_ptr<VideoStore> _store;
    std::shared_ptr<VideoPlayerController> _player;
    std::map<int, Observer> _observers;
    int _nextObserver = 1;
    PlayerUseSceneHandler _scenes;
    std::map<std::string, std::shared_ptr<SelvoBaseController>> _registry;
    std::vector<int64_t> _attached;
    std::unique_ptr<PlayerLifecycleObserver> _lifecycle;
    std::unique_ptr<TAQOPlayerEventManger> _eventManager;
    std::optional<Completer<Unit>> _starting;
    std::optional<Completer<Unit>> _destroying;
    bool _initialised = false;
    bool _destroyed = false;
    mutable bool _pictureHeld = false;  // let go by the first read that finds it over
    bool _startSought = false;
    bool _startWaitOver = false;
    Duration _soughtAt{0};
    std::shared_ptr<VideoStatObserver> _statObserver;  // none in the app
    std::vector<std::shared_ptr<Timer>> _timers;
    std::map<std::string, std::shared_ptr<SelvoBaseController>> _defaults;  // made from the makers
    std::function<void()> _loadRetry;                                       // set by failLoad
};

// Where a hosting page pushes the full-screen page: push answers once the
// page is closed again.
class PageNavigator {
public:
    virtual ~PageNavigator() = default;
    virtual Future<Unit> push(const std::string& routeName) = 0;
    virtual bool screenIsPortrait() const = 0;
};

// The click handler of a hosting page: retry and the full-screen page.
class EventHandler {
public:
    EventHandler(std::shared_ptr<SelvoPlayerController> controller, std::shared_ptr<PageNavigator> navigator);
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    void unregisterEvent();
    // "retryClick" or "enterFullClick".
    void handleNotification(const std::string& click);
    Future<Unit> enterFullScreen();

private:
    void handleRetry();

    std::weak_ptr<SelvoPlayerController> _controller;
    std::shared_ptr<PageNavigator> _navigator;
    // Answers a full-screen entry once the facade is gone.
    std::shared_ptr<embedding::MainThread> _main;
    EventCallback _onEnterFullScreen;
};

}  // namespace app
