#pragma once

// The player widget as a Qt Quick item, "SelvoPlayer" of the QML module
// App.Player: it shows one play's video (through the runner's texture view,
// placed in QML) while the play says so, and the placeholder otherwise. The
// logic lives in SelvoPlayerState; the item only exposes it to QML as
// `textureId` and `showsVideo`. UI thread only.

#include <memory>

class QQuickItem;

namespace app {

class SelvoPlayerController;

void registerSelvoPlayerType();
// Hands the play to the player item named `objectName` under `root`; false
// when there is none.
bool setSelvoPlayerFacade(QQuickItem* root, const char* objectName, std::shared_ptr<SelvoPlayerController> facade);

}  // namespace app
