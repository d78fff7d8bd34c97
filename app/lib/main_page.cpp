#include "app/lib/main_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QStringList>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/start_sequence.h"
#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/api/video_player_controller.h"
#include "app/lib/component/widgets/fade.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/main_keyboard.h"
#include "app/lib/monitor/app_events.h"
#include "app/lib/monitor/error_hooks.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/network/qt_http_transport.h"
#include "app/lib/player/history_helper.h"
#include "app/lib/providers/video_play_data_source.h"
#include "app/lib/qt_clock.h"
#include "app/lib/pages.h"
#include "app/lib/selvo_video_widget.h"
#include "app/lib/socket_controller/qt_web_socket.h"
#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/subtitle/file_cache.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/preferences.h"
#include "plugins/embedding/app_context.h"
#include "plugins/embedding/messenger.h"

namespace app {

namespace {

constexpr const char* kPreferenceChannel = "pellam.io/preferences";
constexpr auto kCursorSaveInterval = std::chrono::seconds(5);

class QtWindowPort final : public WindowPort {
public:
    explicit QtWindowPort(QWindow* window) : _window(window) {}
    Size size() const override {
        return {static_cast<double>(_window->width()), static_cast<double>(_window->height())};
    }
    void setSize(Size size, bool) override {
        _window->resize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    }
    void setMinimumSize(Size size) override {
        _window->setMinimumSize(QSize(static_cast<int>(size.width), static_cast<int>(size.height)));
    }
    bool isFullScreen() const override { return _window->visibility() == QWindow::FullScreen; }
    void setTitleBarButtonsVisible(bool) override {}
    void show() override {
        _window->show();
        _window->raise();
        _window->requestActivate();
    }

private:
    QWindow* _window;
};

embedding::Value toValue(const Json& json) {
    if (json.is_boolean()) return embedding::Value(json.get<bool>());
    if (json.is_number_integer()) return embedding::Value(json.get<int64_t>());
    if (json.is_number()) return embedding::Value(json.get<double>());
    if (json.is_string()) return embedding::Value(json.get<std::string>());
    return {};
}

Json toJson(const embedding::Value& value) {
    if (const bool* b = value.asBool()) return *b;
    if (const int32_t* i = value.asInt32()) return *i;
    if (const int64_t* i = value.asInt64()) return *i;
    if (const double* d = value.asDouble()) return *d;
    if (const std::string* s = value.asString()) return *s;
    return nullptr;
}

// The play on screen and what it needs; gone with the application's loop.
struct LaunchPage {
    embedding::AppContext* context = nullptr;
    QQuickWindow* window = nullptr;
    PlayerDeps deps;
    // The plug-in page of the current play (its page stack, clicks and overlays).
    std::unique_ptr<PluginPageHost> host;
    std::shared_ptr<SelvoPlayerController> facade;
    std::string shownKey;
    std::shared_ptr<Timer> cursorTimer;
    bool closing = false;
    bool playFailed = false;  // told to the monitor once per play
};

std::unique_ptr<LaunchPage>& page() {
    static std::unique_ptr<LaunchPage> p;
    return p;
}

void say(const std::string& line) { Log::print("app: " + line); }

// The page's handler of what escapes its own steps: the monitor hears of
// it as an app error and the app goes on.
template <class F>
void guardedStep(F&& step) {
    try {
        step();
    } catch (...) {
        const auto details = high_available::ErrorDetails::current();
        Log::e("uncaught error: " + details.exception);
        high_available::reportAppError(high_available::Performance::instance(), details.exception,
                                       details.stack.value_or(""));
    }
}

// The play of the current video cannot go on: the error the page stands for.
void playFailed(const std::string& shown) {
    if (!page() || std::exchange(page()->playFailed, true)) return;
    say("play failed: " + shown);
    high_available::reportVideoPlayError(high_available::Performance::instance(), shown);
}

std::string failureText(const VideoStateEvent& event) {
    std::string text = "视频播放失败";
    if (event.value && event.value->errorDescription) text += ": " + *event.value->errorDescription;
    if (event.error && event.error->code) text += " (" + std::to_string(*event.error->code) + ")";
    return text;
}

// The start position, taken as soon as the player knows its duration: the
// seek then goes out before the facade's play, so the first frame shown is
// the start's and not the video's first.
void seekOnceKnown(const std::shared_ptr<VideoPlayerController>& player, int64_t seconds,
                   std::function<void()> sought) {
    auto id = std::make_shared<int>(0);
    std::weak_ptr<VideoPlayerController> weak = player;
    *id = player->addListener([weak, id, seconds, sought = std::move(sought)] {
        auto known = weak.lock();
        if (!known || !known->value().duration) return;
        known->removeListener(*id);
        // Answered either way: a refused seek holds no picture back for good.
        known->seekTo(Duration(std::chrono::seconds(seconds))).then([sought](const Outcome<Unit>&) { sought(); });
    });
}

// Ends the play on screen; its teardown runs to its end by itself.
void dropShownPlay(LaunchPage& p) {
    p.host.reset();
    if (auto old = std::exchange(p.facade, nullptr)) old->destroy();
}

// The current video's load failed (an answer that is no play information,
// a refused token, nothing to play): the cause goes to the log and the page
// shows its layout's error view, whose retry loads the video again. Shown
// once per load.
void showLoadFailure(const std::string& cause) {
    LaunchPage& p = *page();
    const std::string key = "failed load " + std::to_string(VideoPlayDataSource::instance().generation());
    if (key == p.shownKey) return;
    p.shownKey = key;
    dropShownPlay(p);
    say("play information failed: " + cause);
    Log::e("play information failed: " + cause);
    p.facade = SelvoPlayerController::create(p.deps, VideoSource{});
    p.facade->failLoad(ErrorInfo{ErrorType::net, std::nullopt},
                       [] { guardedStep([] { VideoPlayDataSource::instance().retry(); }); });
    p.facade->addVideoObserver([](const VideoStateEvent& event) {
        if (event.name != "onPlayerValueUpdate") say("event " + event.name);
    });
    p.host = std::make_unique<PluginPageHost>(p.window->contentItem(), p.facade);
    if (!p.host->show()) say("cannot load the page");
}

// The play of the current video, started where the launch or the history says.
void showCurrentPlay() {
    LaunchPage& p = *page();
    auto& source = VideoPlayDataSource::instance();
    if (source.getPlayInfoError) {
        showLoadFailure(source.getPlayInfoError->cause());
        return;
    }
    if (!source.playInfo) return;
    const std::string key = source.currentVideoKey();
    if (key == p.shownKey) return;
    const auto chosen = source.getPlayInfoModel();
    if (!chosen || !chosen->url) {
        showLoadFailure("no template of the play information has a URL");
        return;
    }
    p.shownKey = key;
    dropShownPlay(p);
    VideoSource video;
    video.url = *chosen->url;
    const bool remote = video.url.starts_with("http://") || video.url.starts_with("https://");
    video.dataSourceType = remote ? DataSourceType::network : DataSourceType::file;
    if (!remote && video.url.starts_with("file://")) video.url = video.url.substr(7);
    if (remote) {
        const auto headers = Request::imageHeader();
        if (!headers.at("Referer").empty()) video.headers["Referer"] = headers.at("Referer");
    }
    std::optional<int64_t> start;
    if (source.simpleFileModel && source.simpleFileModel->startSeconds.value_or(0) > 0) {
        start = source.simpleFileModel->startSeconds;
    } else if (auto resume = HistoryHelper::read(source.videoFileModel)) {
        start = resume;
    } else if (source.pendingSeekSeconds) {
        start = std::exchange(source.pendingSeekSeconds, std::nullopt);
    }
    p.playFailed = false;
    p.facade = SelvoPlayerController::create(p.deps, video);
    if (start && p.facade->player()) {
        p.facade->holdPictureUntilFirstFrame();
        std::weak_ptr<SelvoPlayerController> held = p.facade;
        seekOnceKnown(p.facade->player(), *start, [held] {
            if (auto f = held.lock()) f->startSought();
        });
    }
    std::weak_ptr<SelvoPlayerController> weak = p.facade;
    // The subtitle goes to each player of the play once it is initialised:
    // before that the player has no instance to take it.
    auto subtitled = std::make_shared<std::weak_ptr<VideoPlayerController>>();
    p.facade->addVideoObserver([weak, subtitled](const VideoStateEvent& event) {
        if (event.name != "onPlayerValueUpdate") say("event " + event.name);
        // The player's error event, or a failed event stream (the value's error).
        const bool failedValue = event.value && event.value->errorDescription;
        if (event.name == "onError" || failedValue) playFailed(failureText(event));
        if (event.name != "onInit") return;
        auto facade = weak.lock();
        auto player = facade ? facade->player() : nullptr;
        if (!player || subtitled->lock() == player) return;
        *subtitled = player;
        SubtitleUtil::tryAddSubtitle(*player);
    });
    // The page host starts the play.
    p.host = std::make_unique<PluginPageHost>(p.window->contentItem(), p.facade);
    if (!p.host->show()) say("cannot load the page");
}

void saveCursor() {
    LaunchPage& p = *page();
    if (!p.facade || !p.facade->player()) return;
    const auto position = p.facade->player()->value().position;
    auto& source = VideoPlayDataSource::instance();
    source.playPosition = std::chrono::duration<double>(position).count();
    source.updateVideoPlayCursor(source.videoFileModel, source.playPosition);
}

void wirePreferences(embedding::Messenger& messenger, std::function<void()> then) {
    Preferences::instance().setWriter([&messenger](const std::string& key, const std::optional<Json>& value) {
        embedding::ValueMap args{{"key", embedding::Value(key)}};
        if (value) args["value"] = toValue(*value);
        messenger.invoke(kPreferenceChannel, {value ? "set" : "remove", embedding::Value(std::move(args))},
                         [](const embedding::MethodReply&) {});
    });
    messenger.invoke(kPreferenceChannel, {"getAll", embedding::Value(embedding::ValueMap{})},
                     [then = std::move(then)](const embedding::MethodReply& reply) {
                         std::map<std::string, Json> values;
                         if (const auto* all = reply.value.asMap())
                             for (const auto& [key, value] : *all) values[key] = toJson(value);
                         Preferences::instance().load(std::move(values));
                         then();
                     });
}

// Ends the run with `code` once the loop runs (a quit before it is lost).
void quitSoon(embedding::AppContext& context, int code) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&context, code] { context.quit(code); }, Qt::QueuedConnection);
}

// The start once the preferences are known: the stores, the launch data
// (the start sequence), the host's screen lock and the cursor saving.
void startPage(NativeData data) {
    VideoPlayDataSource::instance().load();
    VideoLayoutStore::instance().load();
    VideoSizeStore::instance().load();
    setNativeData(std::move(data));
    UserTrack::exposure();
    SocketController::instance().sendMessage("keepScreenOn", Json{{"value", true}});
    if (page()) page()->cursorTimer = appClock().startTimer(kCursorSaveInterval, true, saveCursor);
}

bool looksLikeLaunch(const QStringList& arguments) {
    if (arguments.size() < 2) return false;
    const QString first = arguments.at(1);
    return first.startsWith("--args=") || first.startsWith("--mock=") || first.startsWith("{");
}

}  // namespace

bool runLaunchPage(embedding::AppContext& context) {
    const QStringList arguments = QCoreApplication::arguments();
    if (!looksLikeLaunch(arguments)) return false;
    setAppClock(makeQtClock());
    Log::setLogDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
    FileCache::instance().setDirectory(
        (QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/subtitles").toStdString());
    HttpClientFactory::instance().setTransport(makeQtHttpTransport());
    Environment::readHostOverrides();

    std::vector<std::string> args;
    for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments.at(i).toStdString());
    const std::string jsonText = launchJsonText(args);
    if (jsonText.empty()) {
        Log::e("启动参数为空!!!!!!");
        quitSoon(context, 0);
        return true;
    }
    auto decoded = decodeLaunchArguments(args);
    if (!decoded || !*decoded) {
        Log::e("启动参数无法解析: " + (decoded ? std::string("empty") : decoded.error()));
        quitSoon(context, 2);
        return true;
    }

    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
    if (window == nullptr) {
        say("no window to show the page in");
        quitSoon(context, 2);
        return true;
    }
    embedding::Messenger& messenger = context.plugins.messenger();
    page() = std::make_unique<LaunchPage>();
    LaunchPage& p = *page();
    p.context = &context;
    p.window = window;
    p.deps =
        PlayerDeps{std::make_shared<MethodChannelVideoPlayer>(messenger), makeQtClock(), messenger.mainThreadPtr()};
    VideoInit::instance().init(*p.deps.platform, {{"rw.instance.vl_hwa_enable", embedding::Value("1")}});
    // The widgets' services, as without a launch argument; the stores' and
    // subtitles' toasts show through the widgets' toast.
    installAppServices(messenger, p.deps.clock);
    setToastSink([](const std::string& text) {
        if (!CustomToast::show(text)) Log::i("toast: " + text);
    });
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        // The last play is never freed: its teardown may still run in the
        // runner's last event turns, and freeing it after the plug-ins are
        // gone would call into them.
        static auto* leaving = new std::shared_ptr<SelvoPlayerController>();
        if (page() && page()->facade) {
            *leaving = page()->facade;
            (*leaving)->destroy();
        }
        page().reset();
        SocketController::instance().reset();
    });
    installPanKeyboardListener(window);
    // The play pauses while the app is in the background, as on the plain path.
    followAppLifecycle(window,
                       []() -> std::shared_ptr<SelvoPlayerController> { return page() ? page()->facade : nullptr; });
    setWindowPort(std::make_shared<QtWindowPort>(window));
    QObject::connect(window, &QWindow::visibleChanged, window, [](bool visible) {
        if (visible || !page() || page()->closing) return;
        page()->closing = true;
        saveCursor();
        SocketController::instance().sendMessage("keepScreenOn", Json{{"value", false}});
        SocketController::instance().sendMessage("isFullScreen", Json{{"value", false}});
    });

    SocketController::instance().setHooks({
        .makeTransport = [] { return makeQtWebSocketTransport(); },
        .bringToFront =
            [] {
                if (WindowPort* w = windowPort()) w->show();
            },
        .focusPlayer = [] { keyboardFocusNode().requestFocus(); },
        .changeVideo =
            [](const SimpleVideoFileModel& video) { VideoPlayDataSource::instance().setSimpleFileModel(video, true); },
        .exitProcess =
            [](int code) {
                if (page() && page()->context) {
                    page()->context->quit(code);
                } else {
                    QCoreApplication::exit(code);
                }
            },
    });
    VideoPlayDataSource::instance().addListener([] {
        guardedStep([] {
            if (page()) showCurrentPlay();
        });
    });

    NativeData data = std::move(**decoded);
    wirePreferences(messenger,
                    [data = std::move(data)]() mutable { guardedStep([&data] { startPage(std::move(data)); }); });
    return true;
}

}  // namespace app
