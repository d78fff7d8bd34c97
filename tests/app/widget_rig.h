#pragma once

// A play for the overlays' tests: a facade over a player channel that a
// script answers (by default every call succeeds with null; a method can be
// held until the test answers it), on a hand-driven clock and main thread,
// with the play's state events recorded by name.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/component/foundation/overlay_context.h"
#include "app/lib/component/widgets/fade.h"
#include "app/lib/core/video_player_platform.h"
#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "tests/app/fake_app_clock.h"

namespace apptest {

using embedding::Value;

struct WidgetRig {
    WidgetRig() {
        registry.messenger().setCallHandler(std::string(embedding::kVideoPlayerChannel),
                                            [this](const embedding::MethodCall& call, embedding::MethodResult r) {
                                                calls.push_back(call.method);
                                                if (holds.contains(call.method)) {
                                                    held.emplace_back(call.method, r);
                                                    return;
                                                }
                                                auto it = answers.find(call.method);
                                                if (it != answers.end()) {
                                                    it->second(r);
                                                } else {
                                                    r.success();
                                                }
                                            });
        platform = std::make_shared<app::MethodChannelVideoPlayer>(registry.messenger());
        app::VideoSource source;
        source.url = "/media/clip.mp4";
        source.dataSourceType = app::DataSourceType::file;
        facade = app::SelvoPlayerController::create({platform, clock, main}, source);
        facade->addVideoObserver([this](const app::VideoStateEvent& e) {
            if (e.name == "onPlayerValueUpdate") return;
            std::string line = e.name;
            if (auto it = e.params.find("result"); it != e.params.end()) line += " " + it->second.debugString();
            events.push_back(line);
        });
    }
    ~WidgetRig() {
        app::CustomToast::registerOverlay(nullptr, nullptr);
        // An opened player lets go of its channels only through dispose.
        if (opened) {
            auto destroyed = facade->destroy();
            for (int i = 0; i < 10 && !destroyed.isCompleted(); ++i) advance(400);
        }
        // What the facade's teardown still sends runs before the main thread goes.
        facade.reset();
        settle();
    }

    app::OverlayContext context() {
        return {facade, [this] { ++rebuilds; }};
    }
    void settle() { main->runPending(); }
    void advance(int64_t ms) {
        clock->advanceMs(ms, [this] { main->runPending(); });
        main->runPending();
    }
    std::vector<std::string> takeEvents() {
        settle();
        return std::exchange(events, {});
    }
    void setValue(const app::VideoPlayerValue::Changes& changes) {
        auto player = facade->player();
        player->setValue(player->value().copyWith(changes));
    }
    // Has the plug-in answer "create", so the player holds a texture id
    // and sends its commands (its event channels stay unserved).
    void openPlayer() {
        answers["create"] = [](embedding::MethodResult& r) {
            r.success(Value(embedding::ValueMap{{"textureId", Value(int64_t{7})}}));
        };
        opened = true;
        facade->player()->initialize();
        settle();
        settle();
    }
    // Answers the oldest held call of that method.
    void answer(const std::string& method, const std::function<void(embedding::MethodResult&)>& reply) {
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->first == method) {
                auto r = it->second;
                held.erase(it);
                reply(r);
                settle();
                return;
            }
        }
    }

    std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
    embedding::PluginRegistry registry{main};
    std::shared_ptr<FakeAppClock> clock = std::make_shared<FakeAppClock>();
    std::shared_ptr<app::MethodChannelVideoPlayer> platform;
    std::shared_ptr<app::SelvoPlayerController> facade;
    std::map<std::string, std::function<void(embedding::MethodResult&)>> answers;
    std::set<std::string> holds;
    std::vector<std::pair<std::string, embedding::MethodResult>> held;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    int rebuilds = 0;
    bool opened = false;
};

// Records the toasts shown and taken away.
struct ToastRecorder final : app::ToastOverlay {
    void insert(int id, const std::string& text) override { shown[id] = text; }
    void remove(int id) override { shown.erase(id); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& [id, text] : shown) out.push_back(text);
        return out;
    }
    std::map<int, std::string> shown;
};

}  // namespace apptest
