// One stored Bitchat voice note: the heading and the sender, its duration
// once loaded, the export hint where the device has no player, the saved
// line, the unavailable or failure message, the progress bar while loading
// or saving, and the one playback button (play or save, then stop). What
// is shown and enabled is BitchatVoicePreviewScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatVoicePreviewPage"
    required property BitchatVoicePreviewScreen controller
    title: controller.heading
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.heading

    header: TopBar {
        objectName: "bitchatVoicePreviewBar"
        showBack: true
        backLabel: page.controller.backLabel
        onBack: page.controller.leave()
    }

    BusyIndicator {
        objectName: "bitchatVoicePreviewWaiting"
        anchors.centerIn: parent
        visible: !page.controller.ready
        running: visible
        Accessible.name: page.controller.heading
    }

    Flickable {
        id: body
        anchors.fill: parent
        visible: page.controller.ready
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 24
            width: Math.min(body.width - 48, 640)
            spacing: 16

            Label {
                objectName: "bitchatVoicePreviewHeading"
                Layout.fillWidth: true
                text: page.controller.heading
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            NicknameText {
                objectName: "bitchatVoicePreviewTitle"
                Layout.fillWidth: true
                nickname: page.controller.title
                visible: page.controller.title.length > 0
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "bitchatVoicePreviewDuration"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.durationText
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: AppTheme.hintWeight
                Accessible.name: text
            }
            Label {
                objectName: "bitchatVoicePreviewExportHint"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.exportHint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
            }
            Label {
                id: savedLine
                objectName: "bitchatVoicePreviewSaved"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.savedText
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: AppTheme.hintWeight
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatVoicePreviewSavedRegion"
                    target: savedLine
                    text: savedLine.visible ? savedLine.text : ""
                }
            }
            Label {
                id: errorLine
                objectName: "bitchatVoicePreviewError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.errorText
                wrapMode: Text.Wrap
                color: AppTheme.error
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatVoicePreviewErrorRegion"
                    target: errorLine
                    text: errorLine.visible ? errorLine.text : ""
                }
            }
            ProgressBar {
                objectName: "bitchatVoicePreviewProgress"
                Layout.fillWidth: true
                visible: page.controller.busy
                indeterminate: true
                Accessible.name: page.controller.heading
            }
            KitButton {
                objectName: "bitchat-voice-playback"
                Layout.fillWidth: true
                variant: "filled"
                iconName: page.controller.playbackIcon
                text: page.controller.playbackText
                wraps: true
                enabled: page.controller.playbackEnabled
                onClicked: page.controller.playback()
            }
        }
    }
}
