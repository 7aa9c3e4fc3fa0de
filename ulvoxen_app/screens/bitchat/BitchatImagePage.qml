// One Bitchat photo, to send or to look at: the heading and the nickname or
// room label, the photo within 448 x 448, the public notice, the failure or
// unavailable line, the saved line, the progress bar and the one action
// button the form and state call for. What is shown and enabled is
// BitchatImageState's; the photo counts as displayed only once painted,
// inside the page and not under a feedback message.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatImagePage"
    required property BitchatImageState controller
    title: controller.heading
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.heading
    Component.onCompleted: controller.setView(page)

    // The title bar carries no title: the heading below names the page.
    header: TopBar {
        objectName: "bitchatImageBar"
        showBack: true
        backLabel: page.controller.backLabel
        onBack: page.controller.leave()
    }

    BusyIndicator {
        objectName: "bitchatImageWaiting"
        anchors.centerIn: parent
        visible: !page.controller.ready
        running: visible
        Accessible.name: page.controller.heading
    }

    Flickable {
        id: body
        objectName: "bitchatImageScroll"
        anchors.fill: parent
        visible: page.controller.ready
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: page.controller.scrolled()

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 24
            width: Math.min(body.width - 48, 640)
            spacing: 16

            Label {
                objectName: "bitchatImageHeading"
                Layout.fillWidth: true
                text: page.controller.heading
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            NicknameText {
                objectName: "bitchatImageTitle"
                Layout.fillWidth: true
                nickname: page.controller.title
                visible: page.controller.title.length > 0
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            SocialProfilePhoto {
                id: photoView
                objectName: "bitchatImagePhoto"
                visible: page.controller.hasPhoto
                readonly property real side: Math.min(448, column.width)
                readonly property real ratio: page.controller.photoRatio
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: ratio >= 1 ? side : side * ratio
                Layout.preferredHeight: ratio >= 1 ? side / ratio : side
                photo: page.controller.photo
                reportsPresented: true
                onPresented: (rect) => page.controller.photoPainted(rect)
            }
            Label {
                objectName: "bitchatImagePublicNotice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.publicNotice
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
            }
            Label {
                id: statusLine
                objectName: "bitchatImageStatus"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.statusText
                wrapMode: Text.Wrap
                color: AppTheme.error
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatImageStatusRegion"
                    target: statusLine
                    text: statusLine.visible ? statusLine.text : ""
                }
            }
            Label {
                id: savedLine
                objectName: "bitchatImageSaved"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.savedText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: AppTheme.hintWeight
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatImageSavedRegion"
                    target: savedLine
                    text: savedLine.visible ? savedLine.text : ""
                }
            }
            ProgressBar {
                objectName: "bitchatImageProgress"
                Layout.fillWidth: true
                visible: page.controller.busy
                indeterminate: true
                Accessible.name: page.controller.heading
            }
            KitButton {
                objectName: "bitchat-image-reveal"
                Layout.fillWidth: true
                visible: !page.controller.hasPhoto
                variant: "filled"
                iconName: page.controller.revealIcon
                text: page.controller.revealText
                wraps: true
                enabled: page.controller.revealEnabled
                onClicked: page.controller.reveal()
            }
            KitButton {
                objectName: "bitchat-image-send"
                Layout.fillWidth: true
                visible: page.controller.hasPhoto && page.controller.sendingForm
                variant: "filled"
                iconName: "send"
                text: page.controller.sendText
                wraps: true
                enabled: page.controller.sendEnabled
                onClicked: page.controller.send()
            }
            KitButton {
                objectName: "bitchat-image-save"
                Layout.fillWidth: true
                visible: page.controller.hasPhoto && !page.controller.sendingForm
                variant: "outlined"
                iconName: "file_download"
                text: page.controller.saveText
                wraps: true
                enabled: page.controller.saveEnabled
                onClicked: page.controller.save()
            }
        }
    }
}
