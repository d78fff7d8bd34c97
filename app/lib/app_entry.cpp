#include "app/lib/app.h"

#include <QCoreApplication>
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

void pellamAppEntry(pellam::AppContext& context) {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        say("no source given");
        return;
    }
    const std::string source = arguments.last().toStdString();
    embedding::Messenger& messenger = context.plugins.messenger();
    app::PlayerDeps deps{std::make_shared<app::MethodChannelVideoPlayer>(messenger), app::makeQtClock(),
                         messenger.mainThreadPtr()};
    auto controller = controllerFor(deps, source);
    // The play lives as long as the application.
    static std::shared_ptr<app::VideoPlayerController> kept;
    kept = controller;
    auto showTexture = context.showTexture;
    controller->addVideoEventListener([](const app::VideoStateEvent& event) {
        if (event.name != "onPlayerValueUpdate") say("event " + event.name);
    });
    std::weak_ptr<app::VideoPlayerController> weak = controller;
    deps.platform->init().then([weak, showTexture](const app::Outcome<app::Unit>&) {
        auto self = weak.lock();
        if (!self) return;
        self->initialize().then([weak, showTexture](const app::Outcome<app::Unit>& ready) {
            auto c = weak.lock();
            if (!c) return;
            if (!ready) {
                say("failed " + ready.error().code + ": " + ready.error().message);
                return;
            }
            if (c->textureId()) showTexture(*c->textureId());
            c->play();
        });
    });
}
