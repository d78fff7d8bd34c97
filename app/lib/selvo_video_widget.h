#pragma once

// The overlays of one layout (normal or full screen) drawn over the video as
// one Qt Quick item, "SelvoVideoWidget" of the QML module App.Player: it
// builds the layout's overlay tree, gives each overlay its state, paints
// the tree in stacking order (bars, slider, centre, spinners, error and
// completion views, notices, lock, drag indicator, danmaku, toasts) with
// our own SVG icons, and turns pointer input into taps, slider drags and
// the full-screen drags. The video itself is the runner's texture view
// under it (QML places it; the item exposes `textureId` and `showsVideo`).
// UI thread only.
//
//   attachSelvoVideoWidget(page, "overlays", facade, {.fullScreen = false, .onClick = ...});

#include <functional>
#include <memory>
#include <string>

class QQuickItem;

namespace embedding {
class Messenger;
}

namespace app {

class AppClock;
class SelvoPlayerController;

struct VideoWidgetHost {
    bool fullScreen = false;
    // A click notification raised in the overlays ("retryClick",
    // "enterFullClick"); none in the full-screen page.
    std::function<void(const std::string&)> onClick{};
    // Leaves the page the overlays are on (the full-screen page).
    std::function<void()> leavePage{};
};

void registerSelvoVideoWidgetType();
// Hands the play to the overlay item named `objectName` under `root`;
// false when there is none.
bool attachSelvoVideoWidget(QQuickItem* root, const char* objectName, std::shared_ptr<SelvoPlayerController> facade,
                            VideoWidgetHost host);
// Whether the page's lock refuses to leave it (and shows the toast).
bool selvoVideoWidgetMayLeave(QQuickItem* root, const char* objectName);
// Sets the app's font, shows its toasts over every overlay item (on
// `clock`), has the network notice ask the runner's connectivity service and
// the danmaku settings read the runner's preferences; once at start.
void installAppServices(embedding::Messenger& messenger, std::shared_ptr<AppClock> clock);

}  // namespace app
