// One Bitchat voice note: the heading and the title line, the public room's
// notice, the status and time lines, the progress bar while a step runs,
// the unavailable or failure message, the primary button (record, stop,
// send or sent) and the play and cancel or retry buttons. What is shown
// and enabled is BitchatVoiceCaptureScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatVoiceCapturePage"
    required property BitchatVoiceCaptureScreen controller
    title: controller.heading
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.heading

    header: TopBar {
        objectName: "bitchatVoiceBar"
        showBack: true
        backLabel: page.controller.backLabel
        onBack: page.controller.leave()
    }

    BusyIndicator {
        objectName: "bitchatVoiceWaiting"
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
                objectName: "bitchatVoiceHeading"
                Layout.fillWidth: true
                text: page.controller.heading
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            NicknameText {
                objectName: "bitchatVoiceTitle"
                Layout.fillWidth: true
                nickname: page.controller.title
                visible: page.controller.title.length > 0
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "bitchatVoiceAreaNotice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.areaNotice
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
            }
            Label {
                id: statusLine
                objectName: "bitchatVoiceStatus"
                Layout.fillWidth: true
                text: page.controller.statusText
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.weight: AppTheme.hintWeight
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatVoiceStatusRegion"
                    target: statusLine
                    text: statusLine.visible ? statusLine.text : ""
                }
            }
            Label {
                objectName: "bitchatVoiceTime"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.timeText
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
            }
            ProgressBar {
                objectName: "bitchatVoiceProgress"
                Layout.fillWidth: true
                visible: page.controller.busy
                indeterminate: true
                Accessible.name: page.controller.busyLabel
            }
            Label {
                id: errorLine
                objectName: "bitchatVoiceError"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.errorText
                wrapMode: Text.Wrap
                color: AppTheme.error
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion {
                    objectName: "bitchatVoiceErrorRegion"
                    target: errorLine
                    text: errorLine.visible ? errorLine.text : ""
                }
            }
            KitButton {
                objectName: "bitchat-voice-primary"
                Layout.fillWidth: true
                variant: "filled"
                iconName: page.controller.primaryIcon
                text: page.controller.primaryText
                wraps: true
                enabled: page.controller.primaryEnabled
                onClicked: page.controller.primary()
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                KitButton {
                    objectName: "bitchat-voice-play"
                    visible: page.controller.previewShown
                    variant: "tonal"
                    iconName: "play_arrow"
                    text: page.controller.previewText
                    enabled: page.controller.previewEnabled
                    onClicked: page.controller.preview()
                }
                KitButton {
                    objectName: "bitchat-voice-cancel"
                    visible: page.controller.cancelShown
                    variant: "outlined"
                    text: page.controller.cancelText
                    enabled: page.controller.cancelEnabled
                    onClicked: page.controller.cancelOrRetry()
                }
            }
        }
    }
}
