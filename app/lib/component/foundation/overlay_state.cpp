/*
 * Ties an overlay state's registrations to its lifetime: the constructor hooks the widget's
 * refresh event, didChangeDependencies adds the player observer and files the controller, and the
 * destructor takes back the hook and the observer.
 */
#include "app/lib/component/foundation/overlay_state.h"

#include <string>
#include <utility>

namespace app {

SelvoBaseWidgetState::SelvoBaseWidgetState(std::shared_ptr<SelvoBaseWidget> widget, OverlayContext context)
    : _widget(std::move(widget)), _context(std::move(context)) {
    _refresh = makeCallback([this](const embedding::Value&) { _context.refresh(); });
    _widget->eventHandler.registerEvent(std::string("refresh"), _refresh);
    getController();
}

SelvoBaseWidgetState::~SelvoBaseWidgetState() {
    _widget->eventHandler.unregisterEvent(std::string("refresh"), _refresh);
    // The play is held weakly and may already be gone; 0 means no observer was added.
    if (auto play = _context.play(); play && _observer != 0) play->removeVideoObserver(_observer);
}

std::shared_ptr<SelvoBaseController> SelvoBaseWidgetState::getController() {
    auto play = _context.play();
    subController = play ? play->getSelvoController(_widget->widgetID) : nullptr;
    return subController;
}

void SelvoBaseWidgetState::didChangeDependencies() {
    auto play = _context.play();
    if (!play) return;
    if (_widget->observesVideoEvents()) {
        // This can run more than once, so the old observer goes first; otherwise one event would
        // reach videoEventListener twice.
        if (_observer != 0) play->removeVideoObserver(_observer);
        _observer = play->addVideoObserver([this](const VideoStateEvent& event) { videoEventListener(event); });
    }
    play->registerController(_widget->widgetID, getController());
    onRegisterEvent();
}

}  // namespace app
