/*
 * Builds trees of overlays from trees of widget ids and passes visibility changes down them. The
 * two layout functions return nodes without overlays; initWidget must run on each top node, and it
 * then recurses into the child nodes. For each node it takes the registered overlay or calls
 * createWidget, then links parent and children. Later changes reach an overlay's state as events
 * on its own eventHandler.
 */
#include "app/lib/component/foundation/overlay.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/lib/component/widgets/lock.h"
#include "app/lib/monitor/error_hooks.h"
#include "app/lib/component/widgets/panels.h"

namespace app {

namespace {

struct BuiltIn {
    const char* id;
    const char* overlay;
    bool observes;
};

// The built-in overlay of each id, and whether its state observes the player.
constexpr BuiltIn kBuiltIns[] = {
    {"widgetIdPlayerWidget", "VideoRenderWidget", true},
    {"widgetMiniBottomBar", "TAQOMiniBottomBar", true},
    {"widgetTopBar", "TAQOMiniTopBar", false},
    {"widgetToolPanelWidget", "TAQOMiniToolPanelWidget", true},
    {"widgetMore", "TAQOMoreWidget", false},
    {"widgetTimer", "CustomTimer", false},
    {"widgetCenter", "TAQOCenterWidget", true},
    {"widgetError", "TAQOErrorWidget", false},
    {"widgetTopExtend", "TAQOTopExtendWidget", false},
    {"widgetFullTopBar", "TAQOFullTopBar", false},
    {"widgetFullBottomBar", "TAQOFullBottomBar", true},
    {"widgetTopMask", "TAQOTopMaskWidget", false},
    {"widgetBottomMask", "TAQOBottomMaskWidget", false},
    {"widgetBrightness", "TAQOBrightnessWidget", true},
    {"widgetBottomExtend", "TAQOBottomExtendWidget", false},
    {"widgetGesture", "SelvoGestureWidget", false},
    {"widgetLoading", "TAQOLoadingWidget", true},
    {"widgetLoadingInit", "TAQOLoadingInitWidget", true},
    {"widgetPercent", "TAQOPercentWidget", true},
    {"widgetBarrage", "TAQOBarrageWidget", true},
    {"widgetBarrageSetting", "TAQOBarrageSettingWidget", false},
    {"widgetLock", "SelvoLockWidget", true},
    {"widgetUnLock", "SelvoUnLockWidget", true},
    {"widgetControlLock", "SelvoLockControlWidget", false},
    {"widgetNet", "SelvoNetWidget", false},
};

std::shared_ptr<SelvoPlayerWidgetConfig> node(const char* id, Layout sub = {}) {
    return std::make_shared<SelvoPlayerWidgetConfig>(id, std::move(sub));
}

}  // namespace

SelvoBaseWidget::SelvoBaseWidget(std::string overlay, bool observesVideoEvents)
    : _overlay(std::move(overlay)), _observes(observesVideoEvents) {}

// The flag overwrites whatever each descendant had, so showing a parent also shows a child that
// was hidden on its own. Children refresh before their parent.
void SelvoBaseWidget::setInternalVisible(bool visible) {
    isInternalHidden = !visible;
    if (subWidgets) {
        for (auto& child : *subWidgets) child->setInternalVisible(visible);
    }
    layout();
}

void SelvoBaseWidget::layout() { eventHandler.postEvent(std::string("refresh"), embedding::Value("mm")); }

// Null means either no child list or no match, so callers must check the result.
std::shared_ptr<SelvoBaseWidget> SelvoBaseWidget::getSubWidgetWithID(const std::string& id) const {
    if (!subWidgets) return nullptr;
    for (const auto& child : *subWidgets) {
        if (child->widgetID == id) return child;
    }
    return nullptr;
}

std::shared_ptr<SelvoBaseWidget> SelvoPlayerWidgetConfig::createWidget() const {
    // The two overlays whose widget reacts to its children.
    if (widgetID == "widgetToolPanelWidget") return std::make_shared<ToolPanelWidget>();
    // This id and the one tested before it also have rows in the table, so both tests must come
    // before the search, which would build a plain SelvoBaseWidget for them.
    if (widgetID == "widgetControlLock") return std::make_shared<SelvoLockControlWidget>();
    for (const auto& builtIn : kBuiltIns) {
        if (widgetID == builtIn.id) return std::make_shared<SelvoBaseWidget>(builtIn.overlay, builtIn.observes);
    }
    return std::make_shared<SelvoBaseWidget>();
}

void SelvoPlayerWidgetConfig::initWidget(const ExtendWidgets* extendWidgets,
                                         const std::shared_ptr<SelvoPlayerController>& selvoPlayerController) {
    std::shared_ptr<SelvoBaseWidget> overlay;
    if (extendWidgets != nullptr) {
        // A null entry counts as not registered. The registered object itself is used, not a copy,
        // so nodes with the same id share it and the latest build sets its links.
        if (auto it = extendWidgets->find(widgetID); it != extendWidgets->end() && it->second) overlay = it->second;
    }
    bool failed = false;
    if (!overlay) {
        try {
            overlay = createWidget();
        } catch (...) {
            // Any exception from createWidget ends here, so one overlay that cannot be built does
            // not stop its siblings or parent from being built.
            failed = true;
            overlay = std::make_shared<SelvoBaseWidget>();
            overlay->buildFailed = true;
            overlay->errorPlaceholder = high_available::buildErrorWidget(high_available::ErrorDetails::current());
        }
    }
    widget = overlay;
    // Held as a weak pointer, so the overlay tree does not keep the player alive.
    overlay->playerController = selvoPlayerController;
    overlay->widgetID = widgetID;
    // On this path subWidgets is not assigned; a leaf built here has no list at all rather than an
    // empty one.
    if (failed || subConfigs.empty()) return;
    std::vector<std::shared_ptr<SelvoBaseWidget>> children;
    for (auto& sub : subConfigs) {
        // No controller is passed down, so a child's playerController is empty; the player is held
        // by the top overlay, found by following parentWidget upwards.
        sub->initWidget(extendWidgets);
        // A raw back pointer, since the parent owns its children through shared pointers and an
        // owning link back would form a cycle. It is valid only while the parent lives.
        sub->widget->parentWidget = overlay.get();
        children.push_back(sub->widget);
    }
    overlay->subWidgets = std::move(children);
}

// The masks, bars and center sit under the tool panel, so one setInternalVisible call on the panel
// covers them all and leaves its siblings alone.
Layout normalConfig() {
    return {node("widgetIdPlayerWidget"),
            node("widgetBottomExtend"),
            node("widgetBarrage"),
            node("widgetToolPanelWidget", {node("widgetTopMask"), node("widgetBottomMask"), node("widgetMiniBottomBar"),
                                           node("widgetTopBar"), node("widgetCenter")}),
            node("widgetPercent"),
            node("widgetTopExtend"),
            node("widgetLoadingInit"),
            node("widgetError"),
            node("widgetNet")};
}

// Nesting decides what hides together: widgetUnLock goes with the tool panel, while widgetLock is
// the panel's sibling and can stay visible without it. Lookups go one level at a time: from
// widgetGesture, getSubWidgetWithID finds widgetControlLock but returns null for
// widgetToolPanelWidget.
Layout getFullScreenConfig() {
    return {
        node("widgetIdPlayerWidget"),
        node("widgetBarrage"),
        node("widgetBottomExtend"),
        node("widgetGesture", {node("widgetControlLock",
                                    {node("widgetToolPanelWidget",
                                          {node("widgetTopMask"), node("widgetBottomMask"), node("widgetFullBottomBar"),
                                           node("widgetFullTopBar"), node("widgetCenter"), node("widgetUnLock")}),
                                     node("widgetLock")})}),
        node("widgetPercent"),
        node("widgetTopExtend"),
        node("widgetBrightness"),
        node("widgetLoadingInit"),
        node("widgetError"),
        node("widgetNet")};
}

}  // namespace app
