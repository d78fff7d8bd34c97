/*
 * Builds the player page from the last program argument and ties its life to the Qt application.
 * pellamAppEntry starts monitoring first, lets a compiled-in launch page take over, checks
 * argument and window, then initialises the platform and the app services before it creates the
 * facade. playInWindow is a smaller path that drives a bare controller and hands its texture to
 * the window. Both build their PlayerDeps from the context's messenger and sort a source into
 * remote or local by its prefix.
 */
#include "app/lib/app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QObject>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <string>

#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/api/video_player_controller.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/monitor/qt/monitor_binding.h"
#include "app/lib/monitor_startup.h"
#include "app/lib/qt_clock.h"
#include "app/lib/pages.h"
#include "app/lib/selvo_video_widget.h"
#if APP_HAS_LAUNCH_PAGE
#include "app/lib/main_page.h"
#endif

namespace {

void say(const std::string& line) {
    std::printf("app: %s\n", line.c_str());
    // Flushed per line, since standard output to a pipe or file is buffered and a reader would
    // otherwise get the events late.
    std::fflush(stdout);
}

std::shared_ptr<app::VideoPlayerController> controllerFor(app::PlayerDeps deps, const std::string& source) {
    if (source.starts_with("http://") || source.starts_with("https://")) {
        return app::VideoPlayerController::network(std::move(deps), source, {});
    }
    if (source.starts_with("file://")) return app::VideoPlayerController::file(std::move(deps), source.substr(7));
    return app::VideoPlayerController::file(std::move(deps), source);
}

}  // namespace

namespace app {

// The start callbacks hold the controller weakly, so the caller must keep the returned pointer:
// once the last owner is gone, a pending start ends silently and neither showTexture nor onFailure
// runs.
std::shared_ptr<VideoPlayerController> playInWindow(embedding::AppContext& context, const std::string& source,
                                                    std::function<void(const VideoStateEvent&)> onEvent,
                                                    std::function<void(const Failure&)> onFailure) {
    embedding::Messenger& messenger = context.plugins.messenger();
    PlayerDeps deps{std::make_shared<MethodChannelVideoPlayer>(messenger), makeQtClock(), messenger.mainThreadPtr()};
    auto controller = controllerFor(deps, source);
    // Added before the start, so events sent while the player is being prepared reach onEvent too.
    controller->addVideoEventListener(std::move(onEvent));
    auto showTexture = context.showTexture;
    std::weak_ptr<VideoPlayerController> weak = controller;
    // The outcome of init is not looked at; initialize runs either way, and its own outcome
    // decides between playing and onFailure.
    deps.platform->init().then([weak, showTexture, onFailure](const Outcome<Unit>&) {
        auto self = weak.lock();
        if (!self) return;
        self->initialize().then([weak, showTexture, onFailure](const Outcome<Unit>& ready) {
            auto c = weak.lock();
            if (!c) return;
            if (!ready) {
                if (onFailure) onFailure(ready.error());
                return;
            }
            if (c->textureId()) showTexture(*c->textureId());
            c->play();
        });
    });
    return controller;
}

}  // namespace app

namespace {

// The app's pages and the play they show; gone with the application's loop.
struct Page {
    std::unique_ptr<app::PluginPageHost> host;
    std::shared_ptr<app::SelvoPlayerController> facade;
};

app::VideoSource sourceFor(const std::string& source) {
    app::VideoSource video;
    const bool remote = source.starts_with("http://") || source.starts_with("https://");
    video.url = !remote && source.starts_with("file://") ? source.substr(7) : source;
    video.dataSourceType = remote ? app::DataSourceType::network : app::DataSourceType::file;
    return video;
}

}  // namespace

std::unique_ptr<QGuiApplication> pellamMakeApplication(int& argc, char** argv) {
    return app::high_available::makeMonitoredApplication(argc, argv);
}

void pellamAppEntry(embedding::AppContext& context) {
    app::high_available::startMonitor(context.plugins.messenger());
#if APP_HAS_LAUNCH_PAGE
    // A host's launch argument: the player app's own page.
    if (app::runLaunchPage(context)) return;
#endif
    const QStringList arguments = QCoreApplication::arguments();
    // Without a source the window shows the empty video surface.
    if (arguments.size() < 2) return;
    // value(0) answers null for an empty list, and the cast answers null for a window that is not
    // a Qt Quick one; both cases end in the message below.
    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow() != nullptr
                                                   ? QGuiApplication::focusWindow()
                                                   : QGuiApplication::topLevelWindows().value(0));
    if (window == nullptr) {
        say("no window to show the page in");
        return;
    }
    embedding::Messenger& messenger = context.plugins.messenger();
    app::PlayerDeps deps{std::make_shared<app::MethodChannelVideoPlayer>(messenger), app::makeQtClock(),
                         messenger.mainThreadPtr()};
    app::VideoInit::instance().init(*deps.platform, {{"rw.instance.vl_hwa_enable", embedding::Value("1")}});
    app::installAppServices(messenger, deps.clock);

    // Static, because the page must outlive this call. It is reset on aboutToQuit, while the
    // application object still exists, and not left to static destruction after main.
    static std::unique_ptr<Page> page;
    page = std::make_unique<Page>();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { page.reset(); });
    page->facade = app::SelvoPlayerController::create(deps, sourceFor(arguments.last().toStdString()));
    page->facade->addVideoObserver([](const app::VideoStateEvent& event) {
        if (event.name != "onPlayerValueUpdate") say("event " + event.name);
    });
    // Weak, so that the lifecycle callback does not keep the facade alive once the page is reset.
    std::weak_ptr<app::SelvoPlayerController> weak = page->facade;
    app::followAppLifecycle(window, [weak] { return weak.lock(); });
    page->host = std::make_unique<app::PluginPageHost>(window->contentItem(), page->facade);
    if (!page->host->show()) say("cannot load the page");
}
