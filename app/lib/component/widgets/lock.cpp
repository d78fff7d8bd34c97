/*
 * Moves the player screen between locked and unlocked. lockScreen does not change the state
 * itself: it posts showLock on the play's bus, and the LockModel registered there shows its widget
 * and has the parent hide the tool panel. Unlocking reverses this and posts showPanel. While
 * locked, taps and a one-shot timer fade the control in and out, and progress events move the
 * position line.
 */
#include "app/lib/component/widgets/lock.h"

#include <algorithm>
#include <utility>

namespace app {

using embedding::Value;

namespace {

void setChildren(SelvoBaseWidget& control, const std::vector<std::string>& ids, bool visible) {
    // Ids without a matching child are skipped.
    for (const auto& id : ids) {
        if (auto child = control.getSubWidgetWithID(id)) child->setInternalVisible(visible);
    }
}

int64_t clockNow(const OverlayContext& context) {
    auto clock = context.clock();
    return clock ? clock->nowMs() : 0;
}

}  // namespace

void SelvoLockControlWidget::subWidgetWillShow(SelvoBaseWidget& child, const std::vector<std::string>& ids) {
    // Children other than the lock leave the listed widgets as they are.
    if (child.widgetID == "widgetLock") setChildren(*this, ids, false);
}

void SelvoLockControlWidget::subWidgetWillHidden(SelvoBaseWidget& child, const std::vector<std::string>& ids) {
    if (child.widgetID == "widgetLock") setChildren(*this, ids, true);
}

void lockScreen(const OverlayContext& context) {
    (void)CustomToast::show(kLockedToast);
    if (auto* bus = context.bus()) bus->postEvent(TAQOPlayerEvent::showLock);
    context.sendEvent("onPanelClick", {{"result", Value("lock")}});
}

LockModel::LockModel(OverlayContext context, SelvoBaseWidget& widget)
    : _context(std::move(context)), _widget(widget), _fade(false, clockNow(_context)) {
    _onShowLock = makeCallback([this](const Value&) { handleShowLock(); });
}

LockModel::~LockModel() {
    // The timer's callback uses this model directly, so it must not fire after destruction.
    if (_hideTimer) _hideTimer->cancel();
    if (auto* bus = _context.bus()) bus->removeEvent(TAQOPlayerEvent::showLock, _onShowLock);
}

void LockModel::onRegisterEvent() {
    auto* bus = _context.bus();
    if (!bus) return;
    // Removing first keeps a single registration however often this runs; a second one would
    // handle each showLock twice.
    bus->removeEvent(TAQOPlayerEvent::showLock, _onShowLock);
    bus->registerEvent(TAQOPlayerEvent::showLock, _onShowLock);
}

void LockModel::handleShowLock() {
    _widget.setInternalVisible(true);
    locked = true;
    if (_widget.parentWidget != nullptr) _widget.parentWidget->subWidgetWillShow(_widget, {"widgetToolPanelWidget"});
    _context.refresh();
}

void LockModel::unlock() {
    // On a faded control the first press only brings it back; the next one unlocks.
    if (faded) {
        tap();
        return;
    }
    (void)CustomToast::show(kUnlockedToast);
    _widget.setInternalVisible(false);
    locked = false;
    if (_widget.parentWidget != nullptr) _widget.parentWidget->subWidgetWillHidden(_widget, {"widgetToolPanelWidget"});
    if (auto* bus = _context.bus()) bus->postEvent(TAQOPlayerEvent::showPanel);
    _context.sendEvent("onPanelClick", {{"result", Value("unLock")}});
    _context.refresh();
}

void LockModel::videoEventListener(const VideoStateEvent& event) {
    if (event.name == "onInit") {
        // An earlier registration does nothing while there is no bus, so the player's init gives
        // it another chance.
        onRegisterEvent();
    } else if (event.name == "onProgressUpdate" && locked) {
        auto it = event.params.find("position");
        if (it == event.params.end()) return;
        if (const int64_t* l = it->second.asInt64()) position = std::chrono::milliseconds(*l);
        if (const int32_t* i = it->second.asInt32()) position = std::chrono::milliseconds(*i);
        _context.refresh();
    }
}

void LockModel::setFaded(bool value) {
    faded = value;
    _fade.setHidden(value, clockNow(_context));
}

void LockModel::startHideTimer() {
    // Restarts the countdown, so an older timer cannot hide the control early.
    if (_hideTimer) _hideTimer->cancel();
    auto clock = _context.clock();
    if (!clock) return;
    _hideTimer = clock->startTimer(std::chrono::milliseconds(kHideAfterMs), false, [this] {
        setFaded(true);
        _context.refresh();
    });
}

void LockModel::tap() {
    if (!locked) return;
    // Bringing the control back starts a new countdown, while a tap on the visible control hides
    // it at once. A timer still running then finds it hidden already, and setHidden ignores the
    // repeated flag.
    if (faded) startHideTimer();
    setFaded(!faded);
    _context.refresh();
}

bool LockModel::mayLeave() {
    // While locked, the attempt to leave is refused and answered with the locked toast.
    if (!locked) return true;
    (void)CustomToast::show(kLockedToast);
    return false;
}

std::optional<double> LockModel::lineFraction() const {
    auto player = _context.player();
    if (!player || !player->value().duration) return std::nullopt;
    const int64_t durationMs = player->value().duration->count() / 1000;
    // A duration under one millisecond has become 0 by now and would divide by zero below.
    if (durationMs <= 0) return std::nullopt;
    // Keeps a position beyond either end on the line: 30 s of 120 s gives 0.25, and 130 s gives 1.
    const int64_t at = std::clamp<int64_t>(position.count() / 1000, 0, durationMs);
    return static_cast<double>(at) / static_cast<double>(durationMs);
}

}  // namespace app
