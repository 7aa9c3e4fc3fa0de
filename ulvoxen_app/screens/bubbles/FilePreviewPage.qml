// The full page of an image attachment: the picture decoded at 2048 pixels
// from the bytes the bubble read, centred and zoomable.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Bubbles

Page {
    id: page
    objectName: "file-preview-page"
    required property FileBubbleController controller
    title: controller.name
    Accessible.name: title
    Component.onCompleted: controller.loadFullImage()
    Component.onDestruction: controller.dropFullImage()

    header: TopBar {
        title: page.controller.name
        showBack: true
        backLabel: page.controller.texts.back
        onBack: page.controller.leaveFullImage()
    }

    Label {
        objectName: "file-preview-unavailable"
        anchors.centerIn: parent
        visible: page.controller.fullState === "unavailable"
        text: page.controller.texts.unavailable
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Flickable {
        id: zoom
        anchors.fill: parent
        visible: page.controller.fullState === "ready"
        contentWidth: Math.max(width, picture.width)
        contentHeight: Math.max(height, picture.height)
        clip: true
        PinchArea {
            width: zoom.contentWidth
            height: zoom.contentHeight
            pinch.target: picture
            pinch.minimumScale: 1
            pinch.maximumScale: 6
            PreviewImageItem {
                id: picture
                objectName: "file-preview-picture"
                x: (zoom.contentWidth - width) / 2
                y: (zoom.contentHeight - height) / 2
                width: zoom.width
                height: zoom.height
                cover: false
                image: page.controller.fullImage
            }
        }
    }
}
