// The overlay framework: layouts built by id, application overlays,
// child lookup, the visibility cascade and the named-event handlers.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/component/foundation/overlay.h"
#include "app/lib/monitor/error_hooks.h"

namespace apptest {
namespace {

using app::EventKey;
using embedding::Value;

std::vector<std::string> Ids(const std::vector<std::shared_ptr<app::SelvoBaseWidget>>& widgets) {
    std::vector<std::string> ids;
    for (const auto& w : widgets) ids.push_back(w->widgetID + ":" + w->overlay());
    return ids;
}

std::vector<std::shared_ptr<app::SelvoBaseWidget>> Build(app::Layout layout, const app::ExtendWidgets* extend) {
    std::vector<std::shared_ptr<app::SelvoBaseWidget>> top;
    for (auto& node : layout) {
        node->initWidget(extend);
        top.push_back(node->widget);
    }
    return top;
}

TEST(Overlays, LayoutsAreBuiltById) {
    const auto normal = Build(app::normalConfig(), nullptr);
    EXPECT_EQ(Ids(normal), (std::vector<std::string>{
                               "widgetIdPlayerWidget:VideoRenderWidget", "widgetBottomExtend:TAQOBottomExtendWidget",
                               "widgetBarrage:TAQOBarrageWidget", "widgetToolPanelWidget:TAQOMiniToolPanelWidget",
                               "widgetPercent:TAQOPercentWidget", "widgetTopExtend:TAQOTopExtendWidget",
                               "widgetLoadingInit:TAQOLoadingInitWidget", "widgetError:TAQOErrorWidget",
                               "widgetNet:SelvoNetWidget"}));
    const auto& panel = normal[3];
    ASSERT_TRUE(panel->subWidgets);
    EXPECT_EQ(Ids(*panel->subWidgets),
              (std::vector<std::string>{"widgetTopMask:TAQOTopMaskWidget", "widgetBottomMask:TAQOBottomMaskWidget",
                                        "widgetMiniBottomBar:TAQOMiniBottomBar", "widgetTopBar:TAQOMiniTopBar",
                                        "widgetCenter:TAQOCenterWidget"}));
    for (const auto& child : *panel->subWidgets) EXPECT_EQ(child->parentWidget, panel.get());
    EXPECT_FALSE(normal[0]->subWidgets) << "a leaf has no child list";
    EXPECT_TRUE(normal[0]->observesVideoEvents());
    EXPECT_FALSE(normal[7]->observesVideoEvents());

    const auto full = Build(app::getFullScreenConfig(), nullptr);
    ASSERT_EQ(full.size(), 10u);
    const auto& gesture = full[3];
    EXPECT_EQ(gesture->widgetID, "widgetGesture");
    // The centre lies three levels below the gesture overlay.
    EXPECT_EQ(gesture->getSubWidgetWithID("widgetCenter"), nullptr);
    auto lock = gesture->getSubWidgetWithID("widgetControlLock");
    ASSERT_NE(lock, nullptr);
    auto fullPanel = lock->getSubWidgetWithID("widgetToolPanelWidget");
    ASSERT_NE(fullPanel, nullptr);
    ASSERT_NE(fullPanel->getSubWidgetWithID("widgetCenter"), nullptr);
    EXPECT_EQ(fullPanel->getSubWidgetWithID("widgetUnLock")->overlay(), "SelvoUnLockWidget");
    EXPECT_EQ(full[0]->getSubWidgetWithID("widgetCenter"), nullptr);
    // Fresh trees on every call.
    EXPECT_NE(app::normalConfig()[0], app::normalConfig()[0]);
}

TEST(Overlays, ApplicationOverlaysAndUnknownIds) {
    auto mine = std::make_shared<app::SelvoBaseWidget>("MyTopBar");
    const app::ExtendWidgets extend{{"widgetTopBar", mine}, {"widgetCenter", nullptr}};
    const auto normal = Build(app::normalConfig(), &extend);
    auto top = normal[3]->getSubWidgetWithID("widgetTopBar");
    EXPECT_EQ(top, mine);
    EXPECT_EQ(mine->widgetID, "widgetTopBar");
    EXPECT_EQ(normal[3]->getSubWidgetWithID("widgetCenter")->overlay(), "TAQOCenterWidget")
        << "a null entry is skipped";

    app::SelvoPlayerWidgetConfig custom("appOwnArea", {std::make_shared<app::SelvoPlayerWidgetConfig>("widgetTimer")});
    custom.initWidget(nullptr);
    EXPECT_EQ(custom.widget->overlay(), "SelvoBaseWidget");
    ASSERT_TRUE(custom.widget->subWidgets);
    EXPECT_EQ(Ids(*custom.widget->subWidgets), (std::vector<std::string>{"widgetTimer:CustomTimer"}));
}

TEST(Overlays, VisibilityCascadesAndRefreshes) {
    const auto normal = Build(app::normalConfig(), nullptr);
    const auto& panel = normal[3];
    auto center = panel->getSubWidgetWithID("widgetCenter");
    int refreshes = 0;
    auto onRefresh = app::makeCallback([&](const Value& argument) {
        EXPECT_EQ(argument, Value("mm"));
        ++refreshes;
    });
    center->eventHandler.registerEvent(std::string("refresh"), onRefresh);
    center->setInternalVisible(false);
    panel->setInternalVisible(false);
    for (const auto& child : *panel->subWidgets) EXPECT_TRUE(child->isInternalHidden) << child->widgetID;
    panel->setInternalVisible(true);
    EXPECT_FALSE(panel->isInternalHidden);
    for (const auto& child : *panel->subWidgets) EXPECT_FALSE(child->isInternalHidden) << child->widgetID;
    EXPECT_EQ(refreshes, 3);
    EXPECT_FALSE(normal[0]->isInternalHidden) << "siblings keep their own flag";
}

TEST(Overlays, HandlersRunLastFirstAndRefuseDuplicates) {
    app::VideoEventHandler handler;
    std::string order;
    auto a = app::makeCallback([&](const Value&) { order += "A"; });
    auto b = app::makeCallback([&](const Value&) { order += "B"; });
    auto c = app::makeCallback([&](const Value&) { order += "C"; });
    const EventKey key = app::TAQOPlayerEvent::showPanel;
    EXPECT_TRUE(handler.registerEvent(key, a));
    EXPECT_TRUE(handler.registerEvent(key, b));
    EXPECT_TRUE(handler.registerEvent(key, c));
    EXPECT_TRUE(handler.registerEvent(key, a)) << "a duplicate still answers true";
    EXPECT_FALSE(handler.registerEvent(key, nullptr));
    handler.postEvent(key);
    EXPECT_EQ(order, "CBA");
    handler.postEvent(app::TAQOPlayerEvent::hidePanel);
    handler.postEvent(std::string("TAQOPlayerEvent.showPanel"));
    EXPECT_EQ(order, "CBA") << "other keys reach no one";

    EXPECT_TRUE(handler.unregisterEvent(key, b));
    order.clear();
    handler.postEvent(key);
    EXPECT_EQ(order, "CA");
    EXPECT_TRUE(handler.unregisterEvent(key, nullptr));
    EXPECT_FALSE(handler.unregisterEvent(key, a)) << "nothing left to remove";
    EXPECT_EQ(handler.listenerCount(key), 0u);
    EXPECT_TRUE(handler.registerEvent(key, b));
    order.clear();
    handler.postEvent(key);
    EXPECT_EQ(order, "B");

    app::TAQOPlayerEventManger bus;
    int full = 0;
    auto enter = app::makeCallback([&](const Value&) { ++full; });
    bus.registerEvent(std::string("enterFullScreen"), enter);
    bus.postEvent(std::string("enterFullScreen"));
    bus.dispose();
    bus.postEvent(std::string("enterFullScreen"));
    EXPECT_EQ(full, 1);
}

// A node whose overlay cannot be built.
class BrokenNode final : public app::SelvoPlayerWidgetConfig {
public:
    using SelvoPlayerWidgetConfig::SelvoPlayerWidgetConfig;
    std::shared_ptr<app::SelvoBaseWidget> createWidget() const override { throw std::runtime_error("no such overlay"); }
};

TEST(Overlays, AnOverlayThatFailsToBuildGetsTheErrorPlaceholder) {
    namespace ha = app::high_available;
    const auto kept = ha::errorWidgetBuilder();
    std::vector<std::string> failures;
    ha::setErrorWidgetBuilder([&](const ha::ErrorDetails& details) {
        failures.push_back(details.exception);
        return std::any(std::string("placeholder"));
    });
    auto broken = std::make_shared<BrokenNode>(
        "widgetToolPanelWidget", app::Layout{std::make_shared<app::SelvoPlayerWidgetConfig>("widgetCenter")});
    app::Layout layout{std::make_shared<app::SelvoPlayerWidgetConfig>("widgetError"), broken};
    for (auto& node : layout) node->initWidget(nullptr);
    ha::setErrorWidgetBuilder(kept);

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("no such overlay"), std::string::npos) << failures[0];
    const auto& standIn = *broken->widget;
    EXPECT_TRUE(standIn.buildFailed);
    EXPECT_EQ(standIn.widgetID, "widgetToolPanelWidget");
    EXPECT_EQ(standIn.overlay(), "SelvoBaseWidget");
    ASSERT_TRUE(standIn.errorPlaceholder.has_value());
    EXPECT_EQ(std::any_cast<std::string>(standIn.errorPlaceholder), "placeholder");
    EXPECT_FALSE(standIn.subWidgets) << "the failed overlay's children go with it";
    EXPECT_FALSE(layout[0]->widget->buildFailed);
    EXPECT_EQ(layout[0]->widget->overlay(), "TAQOErrorWidget");
}

}  // namespace
}  // namespace apptest
