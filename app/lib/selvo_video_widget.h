#pragma once

// The overlays of one layout (normal or full screen) drawn over the video as
// one Qt Quick item, "SelvoVideoWidget" of the QML module App.Player: it
// builds the layout's overlay tree, gives each overlay its state, paints
// the tree in stacking order (bars, slider, centre, spinners, error and
// completion views, notices, lock, drag indicator, toasts) with our own SVG
// icons, and turns pointer input into taps, slider drags and the
// full-screen drags. The running danmaku bullets lie beneath the painted
// overlays on scene-graph nodes of their own, one texture per bullet. The video itself is the runner's texture view
// under it (QML places it; the item exposes `textureId` and `showsVideo`).
// UI thread only.
//
//   attachSelvoVideoWidget(page, "overlays", facade, {.fullScreen = false, .onClick = ...});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lib/component/foundation/overlay.h"

class QQuickItem;

namespace embedding {
class Messenger;
}

namespace app {

class AppClock;
class OverlayNavigator;
class RandomSource;
class SelvoPlayerController;

struct VideoWidgetHost {
    bool fullScreen = false;
    // A click notification raised in the overlays ("retryClick",
    // "enterFullClick"); none in the full-screen page.
    std::function<void(const std::string&)> onClick{};
    // Leaves the page the overlays are on (the full-screen page).
    std::function<void()> leavePage{};
    // The pages the overlays are on (the more panel's buttons).
    std::weak_ptr<OverlayNavigator> navigator{};
    // The danmaku lanes' draws; the engine's own when none (tests fix them).
    std::shared_ptr<RandomSource> barrageRandom{};
    // An application layout in place of the built-in one.
    std::optional<Layout> layout{};
};

void registerSelvoVideoWidgetType();
// Hands the play to the overlay item named `objectName` under `root`;
// false when there is none.
bool attachSelvoVideoWidget(QQuickItem* root, const char* objectName, std::shared_ptr<SelvoPlayerController> facade,
                            VideoWidgetHost host);
// Whether the page's lock refuses to leave it (and shows the toast).
bool selvoVideoWidgetMayLeave(QQuickItem* root, const char* objectName);
// The danmaku's scene-graph work so far: image nodes and textures made for
// bullets (one each when a bullet enters the window), and those now live.
struct BulletNodeCounts {
    int64_t nodesMade = 0;
    int64_t texturesMade = 0;
    int64_t live = 0;
};
// Of the overlay item named `objectName` under `root`; none when there is none.
std::optional<BulletNodeCounts> selvoVideoWidgetBulletCounts(QQuickItem* root, const char* objectName);
// Sets the app's font, shows its toasts over every overlay item (on
// `clock`), has the network notice ask the runner's connectivity service and
// the danmaku settings read the runner's preferences; once at start.
void installAppServices(embedding::Messenger& messenger, std::shared_ptr<AppClock> clock);

}  // namespace app
