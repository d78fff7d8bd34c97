import QtQuick
import Pellam.Video 1.0

// The window's content: the video surface over a black ground. The app's
// own screens come on top of it.
Rectangle {
    color: "black"

    TextureView {
        objectName: "videoSurface"
        anchors.fill: parent
    }
}
