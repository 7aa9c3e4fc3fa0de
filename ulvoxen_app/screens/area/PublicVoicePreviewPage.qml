// The public voice preview: who recorded the post, what public voice
// means, the wait for the clip, the saved or failed state, the one button
// that plays the clip (or saves it without a clip player), Cancel while a
// run is in progress, and the privacy of downloading.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

Page {
    id: page
    objectName: "publicVoicePreviewPage"
    required property PublicVoicePreviewPageController controller
    readonly property var c: controller
    readonly property var t: controller.texts
    RouteLeaver { id: route }
    title: c.title
    Accessible.name: c.title
    background: Rectangle { color: AppTheme.pageBackground }
    Component.onCompleted: c.setView(page)

    header: TopBar {
        title: page.c.title
        showBack: true
        backLabel: page.t.back
        onBack: route.leave()
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(16, (parent.width - width) / 2)
            y: Math.max(24, (page.height - page.header.height - implicitHeight) / 2)
            width: Math.min(page.width - 32, 560)
            spacing: 16

            NicknameText {
                objectName: "voicePreviewAuthor"
                Layout.fillWidth: true
                nickname: page.c.author
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(24 * AppTheme.textScale)
                Accessible.role: Accessible.Heading
                Accessible.name: page.c.author
            }
            Label {
                objectName: "voicePreviewHint"
                Layout.fillWidth: true
                text: page.t.hint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ProgressBar {
                objectName: "voicePreviewProgress"
                Layout.fillWidth: true
                visible: page.c.waiting
                indeterminate: true
                Accessible.name: page.t.waiting
            }
            Label {
                objectName: "voicePreviewWaiting"
                Layout.fillWidth: true
                visible: page.c.waiting
                text: page.t.waiting
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "voicePreviewSaved"
                Layout.fillWidth: true
                visible: page.c.saved
                text: page.t.saved
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Label {
                objectName: "voicePreviewError"
                Layout.fillWidth: true
                visible: page.c.failed
                text: page.t.error
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "voicePreviewStart"
                Layout.fillWidth: true
                iconName: page.c.mainIcon
                text: page.c.mainLabel
                enabled: page.c.canStart
                onClicked: page.c.start()
            }
            KitButton {
                objectName: "voicePreviewCancel"
                Layout.alignment: Qt.AlignHCenter
                visible: page.c.running
                variant: "text"
                text: page.t.cancel
                enabled: page.c.cancelEnabled
                onClicked: page.c.cancel()
            }
            Label {
                objectName: "voicePreviewPrivacy"
                Layout.fillWidth: true
                text: page.t.privacy
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(13 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
