#pragma once

// What an overlay's state acts through: the play it belongs to (held
// weakly: the overlay tree can outlive a destroyed play), the play's clock
// for its timers, the rebuild request of the item that draws it, and the
// pages it is shown on. The states of the built-in overlays take one; UI
// thread only.
//
//   OverlayContext context{facade, [item] { item->update(); }};
//   context.sendEvent("onPanelClick", {{"result", Value("play")}});

#include <functional>
#include <memory>
#include <string>

#include "app/lib/api/selvo_player_controller.h"

namespace app {

// The page stack an overlay is shown on.
class OverlayNavigator {
public:
    virtual ~OverlayNavigator() = default;
    // Pushes a page, sliding in from the right, that shows `play` in the
    // normal layout.
    virtual void pushPluginPage(std::shared_ptr<SelvoPlayerController> play) = 0;
    // Closes the current page; false when it cannot be left.
    virtual bool pop() = 0;
};

struct OverlayContext {
    std::weak_ptr<SelvoPlayerController> facade;
    std::function<void()> rebuild = [] {};
    // None for overlays drawn outside a page stack.
    std::weak_ptr<OverlayNavigator> navigator{};

    std::shared_ptr<SelvoPlayerController> play() const { return facade.lock(); }
    // The play's player; null once the play is gone.
    std::shared_ptr<VideoPlayerController> player() const {
        auto f = facade.lock();
        return f ? f->player() : nullptr;
    }
    // The play's named-event bus; null without a play or after destroy.
    TAQOPlayerEventManger* bus() const {
        auto f = facade.lock();
        return f ? f->eventManager() : nullptr;
    }
    std::shared_ptr<AppClock> clock() const {
        auto f = facade.lock();
        return f ? f->deps().clock : nullptr;
    }
    // A state event through the player; nothing without one.
    void sendEvent(const std::string& name, embedding::ValueMap params) const {
        if (auto p = player()) p->sendEvent({name, std::move(params)});
    }
    std::shared_ptr<OverlayNavigator> pages() const { return navigator.lock(); }
    void refresh() const {
        if (rebuild) rebuild();
    }
};

}  // namespace app
