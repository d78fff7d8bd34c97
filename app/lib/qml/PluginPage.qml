import QtQuick
import Pellam.Video 1.0
import App.Player 1.0

// A page that plays one play in the normal layout: the player widget over a
// black ground, the video drawn by the runner's texture view while the play
// shows it, and the layout's overlays over the video.
Rectangle {
    color: "black"

    SelvoPlayer {
        id: player
        objectName: "selvoPlayer"
        anchors.fill: parent

        TextureView {
            anchors.fill: parent
            textureId: player.showsVideo ? player.textureId : 0
            visible: player.showsVideo
        }

        SelvoVideoWidget {
            objectName: "overlays"
            anchors.fill: parent
        }
    }
}
