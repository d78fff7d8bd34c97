/*
 * Keeps the state behind the player's overlays and turns taps, player events, bus events and
 * timers into changes of that state. The loading, network and tool panel models set their flags,
 * then call refresh() on the context so the view reads them again; the more panel works through
 * widget visibility and its parent's hooks instead. Time and timers come from the context's clock.
 * Callbacks capture `this`, so a model either cancels or unregisters them in its destructor or
 * checks a weak token before touching itself.
 */
#include "app/lib/component/widgets/panels.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace app {

using embedding::Value;

namespace {

// Reads 0 when the context has no clock, so a fade can still be built and toggled.
int64_t nowOf(const OverlayContext& context) {
    auto clock = context.clock();
    return clock ? clock->nowMs() : 0;
}

}  // namespace

std::optional<std::string> centreIcon(const VideoPlayerValue& value) {
    if (!value.duration || value.isBuffering) return std::nullopt;
    // The picture shows what a press will do, matching centrePlayOrPause: the stop picture while
    // playing, the play picture otherwise.
    return std::string(value.isPlaying ? "assets/images/stopFilled.svg" : "assets/images/playFilled.svg");
}

void centrePlayOrPause(const OverlayContext& context) {
    auto player = context.player();
    if (!player) return;
    // Read once before the event goes out, so the reported result and the action below agree even
    // if a listener changes the player meanwhile.
    const bool playing = player->value().isPlaying;
    player->sendEvent({"onPanelClick", {{"result", Value(playing ? "pause" : "play")}}});
    if (playing) {
        player->pause();
    } else {
        player->play();
    }
}

void LoadingInitModel::videoEventListener(const VideoStateEvent& event) {
    if (event.name == "onStartLoading") {
        auto clock = _context.clock();
        if (!clock) return;
        // Not cancelled by "onInit": the known duration hides the spinner.
        std::weak_ptr<bool> alive = _alive;
        // Each "onStartLoading" adds its own timer; dropping the finished ones first keeps the
        // list from growing over repeated loads.
        std::erase_if(_delays, [](const auto& t) { return !t->active(); });
        // No destructor cancels these timers, so the callback tests the token, which dies with the
        // model, before it uses `this`.
        _delays.push_back(clock->startTimer(std::chrono::milliseconds(kDelayMs), false, [this, alive] {
            if (alive.expired()) return;
            isLoadingShown = true;
            _context.refresh();
        }));
    } else if (event.name == "onInit") {
        isLoadingShown = false;
        _context.refresh();
    }
}

std::optional<std::string> bufferingText(const VideoPlayerValue& value) {
    if (!value.isBuffering) return std::nullopt;
    return std::to_string(value.percent) + "%";
}

// Only a vps error shows its code: code 1001 gives "播放出错，刷新重试(1001)", and a vps error without a
// code ends in "(null)".
std::string errorText(const std::optional<ErrorInfo>& error) {
    std::string text = "播放出错，刷新重试";
    if (error && error->type == ErrorType::vps) {
        text += "(" + (error->code ? std::to_string(*error->code) : std::string("null")) + ")";
    }
    return text;
}

// The match is exact and case-sensitive; any other text, the empty one included, counts as
// unknown.
Connectivity connectivityFromText(const std::string& text) {
    if (text == "wifi") return Connectivity::wifi;
    if (text == "ethernet") return Connectivity::ethernet;
    if (text == "mobile") return Connectivity::mobile;
    if (text == "none") return Connectivity::none;
    if (text == "other") return Connectivity::other;
    return Connectivity::unknown;
}

// Built on the first call and kept until the process ends, so models that take the default ledger
// share one flag.
MobileNoticeLedger& MobileNoticeLedger::process() {
    static MobileNoticeLedger ledger;
    return ledger;
}

NetNoticeModel::NetNoticeModel(OverlayContext context, std::shared_ptr<ConnectivityMonitor> monitor,
                               MobileNoticeLedger& ledger)
    : _context(std::move(context)), _monitor(std::move(monitor)), _ledger(ledger) {
    // Without a monitor the model stays idle, and the destructor makes the same test before it
    // unsubscribes.
    if (!_monitor) return;
    std::weak_ptr<bool> alive = _alive;
    // The answer arrives in a later loop turn, perhaps after the model is gone, hence the token. A
    // failed check leaves lastConnectivity empty and shows nothing.
    _monitor->check().then([this, alive](const Outcome<Connectivity>& result) {
        if (alive.expired() || !result) return;
        lastConnectivity = *result;
        if (*result == Connectivity::mobile) showNotice();
    });
    // This callback needs no token because the destructor unsubscribes it.
    _subscription = _monitor->subscribe([this](Connectivity now) {
        if (lastConnectivity == Connectivity::wifi && now == Connectivity::mobile) showNotice();
    });
}

NetNoticeModel::~NetNoticeModel() {
    if (_monitor) _monitor->unsubscribe(_subscription);
    if (_delay) _delay->cancel();
}

// Two guards apply: noticeRequested limits this model to one request, and the ledger limits the
// notice to one per ledger. A second model on the same ledger sets noticeRequested but leaves
// isNoticeShown false.
void NetNoticeModel::showNotice() {
    if (noticeRequested) return;
    if (!_ledger.mobileNoticeShown) {
        auto clock = _context.clock();
        isNoticeShown = true;
        _ledger.mobileNoticeShown = true;
        if (clock) {
            std::weak_ptr<bool> alive = _alive;
            _delay = clock->startTimer(std::chrono::milliseconds(kShowMs), false, [this, alive] {
                if (alive.expired()) return;
                isNoticeShown = false;
                _context.refresh();
            });
        }
    }
    noticeRequested = true;
    _context.refresh();
}

namespace {

// Looks at direct children only. Ids that match no child are ignored, and a panel without a child
// list is left alone.
void setListed(SelvoBaseWidget& panel, const std::vector<std::string>& ids, bool visible) {
    if (!panel.subWidgets) return;
    for (auto& child : *panel.subWidgets) {
        if (std::find(ids.begin(), ids.end(), child->widgetID) != ids.end()) child->setInternalVisible(visible);
    }
}

}  // namespace

// Reached from MoreModel::showMore() through parentWidget, with the ids to hide while the more
// panel is open; other children trigger nothing.
void ToolPanelWidget::subWidgetWillShow(SelvoBaseWidget& child, const std::vector<std::string>& ids) {
    if (child.widgetID == "widgetMore") setListed(*this, ids, false);
}

void ToolPanelWidget::subWidgetWillHidden(SelvoBaseWidget& child, const std::vector<std::string>& ids) {
    if (child.widgetID == "widgetMore") setListed(*this, ids, true);
}

// The fade starts hidden to match isPanelHidden, which starts true.
ToolPanelModel::ToolPanelModel(OverlayContext context) : _context(std::move(context)), _fade(true, nowOf(_context)) {
    // Both handlers are kept as members because removeEvent needs the same callback that was
    // registered.
    _onShow = makeCallback([this](const Value&) {
        // cancelAndRestartTimer() toggles, so without this test a showPanel event would hide a
        // panel that is already visible.
        if (isPanelHidden) cancelAndRestartTimer();
    });
    _onHide = makeCallback([this](const Value&) {
        if (!isPanelHidden) {
            setHidden(true);
            _context.refresh();
        }
    });
}

// Listeners hear "onPanelHide" whatever the panel's state was. The timer and both handlers hold a
// bare `this`, so they must be detached here.
ToolPanelModel::~ToolPanelModel() {
    _context.sendEvent("onPanelHide", {});
    if (_hideTimer) _hideTimer->cancel();
    if (auto* bus = _context.bus()) {
        bus->removeEvent(TAQOPlayerEvent::showPanel, _onShow);
        bus->removeEvent(TAQOPlayerEvent::hidePanel, _onHide);
    }
}

// The flag decides whether input is absorbed and the fade decides the opacity; changing both here
// keeps them in step.
void ToolPanelModel::setHidden(bool hidden) {
    isPanelHidden = hidden;
    _fade.setHidden(hidden, nowOf(_context));
}

void ToolPanelModel::tap() {
    std::printf("taqo_plugin onTap  %s\n", isPanelHidden ? "true" : "false");
    cancelAndRestartTimer();
    if (!_context.player()) return;
    // Read after the toggle above, so the result names the new state: a tap on a hidden panel
    // reports "panelShow".
    _context.sendEvent("onPanelClick", {{"result", Value(isPanelHidden ? "panelHide" : "panelShow")}});
    _context.sendEvent(isPanelHidden ? "onPanelHide" : "onPanelShow", {});
}

void ToolPanelModel::cancelAndRestartTimer() {
    // Tested before the flip, so the countdown starts only when the panel is about to appear.
    if (isPanelHidden) startHideTimer();
    setHidden(!isPanelHidden);
    _context.refresh();
    _context.sendEvent(isPanelHidden ? "onPanelHide" : "onPanelShow", {});
}

void ToolPanelModel::startHideTimer() {
    // Cancelling the earlier countdown leaves one running: a panel shown at 1000 ms hides at 6000
    // ms, not at an older deadline.
    if (_hideTimer) _hideTimer->cancel();
    auto clock = _context.clock();
    if (!clock) return;
    _hideTimer = clock->startTimer(std::chrono::milliseconds(kHideAfterMs), false, [this] {
        setHidden(true);
        _context.refresh();
        _context.sendEvent("onPanelHide", {});
    });
}

void ToolPanelModel::onRegisterEvent() {
    auto* bus = _context.bus();
    if (!bus) return;
    // Removing each handler first lets this method run again without registering it twice.
    bus->removeEvent(TAQOPlayerEvent::showPanel, _onShow);
    bus->registerEvent(TAQOPlayerEvent::showPanel, _onShow);
    bus->removeEvent(TAQOPlayerEvent::hidePanel, _onHide);
    bus->registerEvent(TAQOPlayerEvent::hidePanel, _onHide);
}

// Destruction only masks the panel: isPanelHidden and the fade keep their values, and after the
// next "onInit" opacityAt() follows the fade again.
void ToolPanelModel::videoEventListener(const VideoStateEvent& event) {
    if (event.name == "onDestroy") {
        isDestroyed = true;
        _context.refresh();
    } else if (event.name == "onInit") {
        isDestroyed = false;
        _context.refresh();
    }
}

double ToolPanelModel::opacityAt(int64_t nowMs) const { return isDestroyed ? 0.0 : _fade.opacityAt(nowMs); }

MoreModel::MoreModel(OverlayContext context, SelvoBaseWidget& widget)
    : _context(std::move(context)), _widget(widget), _fade(true, nowOf(_context)) {
    // Hides the widget from the start, in line with the fade. The widget is held by reference, so
    // it must outlive the model.
    _widget.setInternalVisible(false);
    _onShowMore = makeCallback([this](const Value&) { showMore(); });
}

MoreModel::~MoreModel() {
    if (auto* bus = _context.bus()) bus->removeEvent(std::string("showMore"), _onShowMore);
}

void MoreModel::onRegisterEvent() {
    // A later call is refused as a duplicate, as the bus logs.
    if (auto* bus = _context.bus()) bus->registerEvent(std::string("showMore"), _onShowMore);
}

void MoreModel::showMore() {
    _widget.setInternalVisible(true);
    _fade.setHidden(false, nowOf(_context));
    // The parent reacts by hiding the listed sibling, so the tool panel and the more panel are not
    // up together; hideMore() undoes this with the same id.
    if (_widget.parentWidget != nullptr) _widget.parentWidget->subWidgetWillShow(_widget, {"widgetToolPanelWidget"});
}

void MoreModel::hideMore() {
    _widget.setInternalVisible(false);
    _fade.setHidden(true, nowOf(_context));
    if (_widget.parentWidget != nullptr) _widget.parentWidget->subWidgetWillHidden(_widget, {"widgetToolPanelWidget"});
}

const std::vector<std::string>& MoreModel::buttons() {
    static const std::vector<std::string> texts{"分享", "gif录制", "截图分享", "隐藏", "续播视频", "退出"};
    return texts;
}

bool MoreModel::press(const std::string& button) {
    const auto& texts = buttons();
    // Checking the list first separates a text that is no button, answered false, from a button
    // without an action, answered true.
    if (std::find(texts.begin(), texts.end(), button) == texts.end()) return false;
    if (button == "隐藏") {
        hideMore();
    } else if (button == "续播视频") {
        hideMore();
        auto pages = _context.pages();
        auto play = _context.play();
        // The panel is already closed at this point, so it closes even when there is no navigator
        // or no play to push.
        if (pages && play) pages->pushPluginPage(std::move(play));
    } else if (button == "退出") {
        if (auto pages = _context.pages()) pages->pop();
    }
    return true;
}

void completionTap(const OverlayContext& context) {
    if (auto play = context.play()) play->replay();
}

}  // namespace app
