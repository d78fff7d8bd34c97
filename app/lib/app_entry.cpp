#include "app/lib/app.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <string>

#include "app/lib/api/video_player_controller.h"
#include "app/lib/core/video_player_platform.h"
#include "app/lib/qt_clock.h"

namespace {

void say(const std::string& line) {
    std::printf("app: %s\n", line.c_str());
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

std::shared_ptr<VideoPlayerController> playInWindow(pellam::AppContext& context, const std::string& source,
                                                    std::function<void(const VideoStateEvent&)> onEvent,
                                                    std::function<void(const Failure&)> onFailure) {
    embedding::Messenger& messenger = context.plugins.messenger();
    PlayerDeps deps{std::make_shared<MethodChannelVideoPlayer>(messenger), makeQtClock(), messenger.mainThreadPtr()};
    auto controller = controllerFor(deps, source);
    controller->addVideoEventListener(std::move(onEvent));
    auto showTexture = context.showTexture;
    std::weak_ptr<VideoPlayerController> weak = controller;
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

void pellamAppEntry(pellam::AppContext& context) {
    const QStringList arguments = QCoreApplication::arguments();
    // Without a source the window shows the empty video surface.
    if (arguments.size() < 2) return;
    // The play lives as long as the application's loop, its timers with it.
    static std::shared_ptr<app::VideoPlayerController> kept;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { kept.reset(); });
    kept = app::playInWindow(
        context, arguments.last().toStdString(),
        [](const app::VideoStateEvent& event) {
            if (event.name != "onPlayerValueUpdate") say("event " + event.name);
        },
        [](const app::Failure& failure) { say("failed " + failure.code + ": " + failure.message); });
}
