#pragma once

// What every overlay's state does with the play, apart from drawing: it
// rebuilds on its widget's "refresh", observes the player's state events
// while its widget says so, files its sub-controller under its widget id
// and registers its named events. Subclasses override videoEventListener
// and onRegisterEvent. Disposal (the destructor) undoes all of it. UI
// thread only.
//
//   MyState state(widget, context);
//   state.didChangeDependencies();

#include <memory>

#include "app/lib/component/foundation/overlay.h"
#include "app/lib/component/foundation/overlay_context.h"

namespace app {

class SelvoBaseWidgetState {
public:
    SelvoBaseWidgetState(std::shared_ptr<SelvoBaseWidget> widget, OverlayContext context);
    virtual ~SelvoBaseWidgetState();
    SelvoBaseWidgetState(const SelvoBaseWidgetState&) = delete;
    SelvoBaseWidgetState& operator=(const SelvoBaseWidgetState&) = delete;

    // Observes the player again (when the widget observes), files the
    // sub-controller and calls onRegisterEvent.
    void didChangeDependencies();
    std::shared_ptr<SelvoBaseController> getController();

    virtual void videoEventListener(const VideoStateEvent&) {}
    virtual void onRegisterEvent() {}

    SelvoBaseWidget& widget() const { return *_widget; }
    const OverlayContext& context() const { return _context; }
    std::shared_ptr<SelvoBaseController> subController;

private:
    std::shared_ptr<SelvoBaseWidget> _widget;
    OverlayContext _context;
    EventCallback _refresh;
    int _observer = 0;
};

}  // namespace app
