#pragma once

// The overlay framework's model, over the facade's event bus
// (api/player_event_bus.h): overlays with their ids, children and
// visibility, and layouts (trees
// of widget ids) that build overlay trees, taking an application overlay
// for an id when one is registered and otherwise the built-in one. Overlays
// not built yet stand as plain overlays that name what they will be. No
// toolkit here: the Qt Quick items draw these trees. UI thread only.
//
//   auto nodes = normalConfig();
//   for (auto& node : nodes) node->initWidget(&extendWidgets, facade);

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/lib/api/player_event_bus.h"
#include "plugins/embedding/value.h"

namespace app {

class SelvoPlayerController;

// One overlay: an id, its children in layout order and a visibility flag.
class SelvoBaseWidget {
public:
    // `overlay`: the name of the overlay this one is or stands for.
    explicit SelvoBaseWidget(std::string overlay = "SelvoBaseWidget", bool observesVideoEvents = false);
    virtual ~SelvoBaseWidget() = default;

    const std::string& overlay() const { return _overlay; }
    bool observesVideoEvents() const { return _observes; }
    bool isInternalHidden = false;
    std::string widgetID;
    SelvoBaseWidget* parentWidget = nullptr;
    std::optional<std::vector<std::shared_ptr<SelvoBaseWidget>>> subWidgets;
    VideoEventHandler eventHandler;
    std::weak_ptr<SelvoPlayerController> playerController;
    // Set when this overlay stands in for one whose build failed: what the
    // error-widget builder made for that failure (empty without a builder).
    bool buildFailed = false;
    std::any errorPlaceholder;

    // Sets the flag on this overlay and every descendant, each then
    // refreshing.
    void setInternalVisible(bool visible);
    // Asks the overlay's state to rebuild ("refresh").
    void layout();
    // The first direct child with that id; grandchildren are not searched.
    std::shared_ptr<SelvoBaseWidget> getSubWidgetWithID(const std::string& id) const;

    virtual void subWidgetWillShow(SelvoBaseWidget&, const std::vector<std::string>&) {}
    virtual void subWidgetWillHidden(SelvoBaseWidget&, const std::vector<std::string>&) {}

private:
    std::string _overlay;
    bool _observes;
};

using ExtendWidgets = std::map<std::string, std::shared_ptr<SelvoBaseWidget>>;

// A layout node: an id and its child nodes.
class SelvoPlayerWidgetConfig {
public:
    explicit SelvoPlayerWidgetConfig(std::string id, std::vector<std::shared_ptr<SelvoPlayerWidgetConfig>> sub = {})
        : widgetID(std::move(id)), subConfigs(std::move(sub)) {}
    virtual ~SelvoPlayerWidgetConfig() = default;

    void initWidget(const ExtendWidgets* extendWidgets,
                    const std::shared_ptr<SelvoPlayerController>& selvoPlayerController = nullptr);
    // The built-in overlay for the node's id; a plain overlay for an id
    // outside the table. When it throws, `initWidget` puts a plain overlay
    // holding the error-widget builder's placeholder in its place, without
    // the node's children.
    virtual std::shared_ptr<SelvoBaseWidget> createWidget() const;

    std::string widgetID;
    std::shared_ptr<SelvoBaseWidget> widget;
    std::vector<std::shared_ptr<SelvoPlayerWidgetConfig>> subConfigs;
};

using Layout = std::vector<std::shared_ptr<SelvoPlayerWidgetConfig>>;

// Fresh trees on every call.
Layout normalConfig();
Layout getFullScreenConfig();

}  // namespace app
