import QtQuick
import Pellam.Video 1.0
import App.Player 1.0

// The full-screen page's body: the play's video in the full-screen layout.
Rectangle {
    color: "black"

    TextureView {
        anchors.fill: parent
        textureId: overlays.showsVideo ? overlays.textureId : 0
        visible: overlays.showsVideo
    }

    SelvoVideoWidget {
        id: overlays
        objectName: "overlays"
        anchors.fill: parent
    }
}
