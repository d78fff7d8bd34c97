#pragma once

// One native player as the app sees it: creates it over the channel client,
// listens to its two event channels, keeps its state as an immutable
// `VideoPlayerValue`, forwards commands, polls the position every 300 ms
// while playing and publishes what happens as named state events. Value
// listeners run synchronously on each new value; state-event listeners get
// the events in a later loop turn, in order. UI thread only; create with
// std::make_shared (callbacks hold it weakly).
//
//   auto c = VideoPlayerController::network(deps, url, {});
//   c->initialize().then([c](const Outcome<Unit>& ready) { if (ready) c->play(); });

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/core/clock.h"
#include "app/lib/core/future.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/model/player_model.h"
#include "app/lib/model/player_value.h"

namespace app {

// What a controller runs on.
struct PlayerDeps {
    std::shared_ptr<VideoPlayerPlatform> platform;
    std::shared_ptr<AppClock> clock;
    std::shared_ptr<embedding::MainThread> main;
};

class VideoPlayerController : public std::enable_shared_from_this<VideoPlayerController> {
public:
    static std::shared_ptr<VideoPlayerController> network(PlayerDeps deps, std::string url,
                                                          std::map<std::string, std::string> httpHeaders);
    static std::shared_ptr<VideoPlayerController> asset(PlayerDeps deps, std::string name);
    static std::shared_ptr<VideoPlayerController> file(PlayerDeps deps, const std::string& path);
    static std::shared_ptr<VideoPlayerController> vps(PlayerDeps deps);

    VideoPlayerController(PlayerDeps deps, DataSourceType type, std::optional<std::string> dataSource,
                          std::map<std::string, std::string> httpHeaders);
    ~VideoPlayerController();
    VideoPlayerController(const VideoPlayerController&) = delete;
    VideoPlayerController& operator=(const VideoPlayerController&) = delete;

    const VideoPlayerValue& value() const { return _value; }
    void setValue(VideoPlayerValue value);
    std::optional<int64_t> textureId() const { return _textureId; }
    const std::optional<std::string>& dataSource() const { return _dataSource; }
    DataSourceType dataSourceType() const { return _dataSourceType; }
    bool isDisposed() const { return _isDisposed; }
    VideoPlayerPlatform& platform() const { return *_deps.platform; }

    Future<Unit> initialize();
    Future<Unit> play();
    Future<Unit> pause();
    Future<Unit> seekTo(Duration position);
    Future<std::optional<Duration>> position();
    Future<std::optional<std::string>> metaData();
    Future<Unit> setVolume(double volume);
    void setSpeed(VideoPlaySpeed speed);
    Future<Unit> enablePreciseSeek(bool enable);
    void addSubtitles(const std::string& description);
    void selectSubtitles(const std::string& track);
    void enterFullScreen();
    void exitFullScreen();
    Future<std::optional<bool>> setOrientationPortrait();
    Future<std::optional<bool>> setOrientationLandscape();
    Future<Unit> dispose();

    // Value listeners (synchronous); answers an id for removal.
    int addListener(std::function<void()> listener);
    void removeListener(int id);
    // State-event listeners (a later turn); onDone runs when the stream closes.
    int addVideoEventListener(std::function<void(const VideoStateEvent&)> onData, std::function<void()> onDone = {});
    void sendEvent(VideoStateEvent event);
    bool eventStreamClosed() const { return _eventsClosed; }

    static std::string speedText(double speed);

private:
    struct EventListener {
        std::function<void(const VideoStateEvent&)> onData;
        std::function<void()> onDone;
    };

    DataSource buildDataSource() const;
    void onVideoEvent(const VideoEvent& event);
    void onVideoError(const Failure& failure);
    void onExtendEvent(const VideoEvent& event);
    void onInitialized(const VideoEvent& event);
    void markPrepared();
    void closeEventStream();
    // Releases what a statistics event left open for the play's end.
    void releaseIfHeldOpen();
    void releaseExtend();
    Future<Unit> applyPlayPause();
    void startTimer();
    void stopTimer();
    void tick();
    void progressEvent();
    Future<Unit> finishDispose(std::shared_ptr<Completer<Unit>> done, bool createFailed);
    Future<Unit> ready() const;
    void sendValueEvent(const char* name, embedding::ValueMap params = {});

    PlayerDeps _deps;
    DataSourceType _dataSourceType;
    std::optional<std::string> _dataSource;
    std::map<std::string, std::string> _httpHeaders;
    VideoPlayerValue _value;
    std::optional<int64_t> _textureId;
    bool _isDisposed = false;
    bool _initializeStarted = false;
    bool _prepared = false;
    bool _extendReleased = false;
    bool _eventsClosed = false;
    bool _releaseWhenEnded = false;
    std::optional<Completer<Unit>> _creating;
    std::optional<Completer<Unit>> _initializing;
    std::shared_ptr<EventSubscription> _videoSubscription;
    std::shared_ptr<EventSubscription> _extendSubscription;
    std::shared_ptr<Timer> _timer;
    std::shared_ptr<Timer> _destroyTimer;
    int _nextListener = 1;
    std::map<int, std::function<void()>> _listeners;
    std::map<int, EventListener> _eventListeners;
};

}  // namespace app
