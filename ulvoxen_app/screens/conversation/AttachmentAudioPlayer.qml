// The inline player of an audio attachment: play, pause or replay, a
// position slider and the elapsed and total times; the failed view with a
// retry button when the clip cannot play.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

Item {
    id: player
    objectName: "attachment-audio-player"
    required property AttachmentAudioPlayerModel model
    property color foreground: AppTheme.onSurface
    implicitWidth: 280
    implicitHeight: player.model.failed ? failedView.implicitHeight : playing.implicitHeight

    ColumnLayout {
        id: failedView
        visible: player.model.failed
        width: parent.width
        Label {
            objectName: "attachment-audio-unavailable"
            Layout.fillWidth: true
            text: player.model.unavailableText
            wrapMode: Text.Wrap
            color: player.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KitButton {
            objectName: "attachment-audio-retry"
            variant: "text"
            iconName: "refresh"
            text: player.model.retryText
            onClicked: player.model.retry()
        }
    }

    ColumnLayout {
        id: playing
        visible: !player.model.failed
        width: parent.width
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Item {
                implicitWidth: 48
                implicitHeight: 48
                KitIconButton {
                    objectName: "attachment-audio-toggle"
                    anchors.fill: parent
                    label: player.model.buttonTooltip
                    iconName: player.model.buttonIcon
                    color: player.foreground
                    enabled: !player.model.busy
                    opacity: player.model.busy ? 0 : 1
                    onClicked: player.model.toggle()
                }
                ProgressRing {
                    anchors.centerIn: parent
                    visible: player.model.busy
                    width: 20
                    height: 20
                    strokeWidth: 2
                    color: player.foreground
                }
            }
            Slider {
                id: slider
                objectName: "attachment-audio-position"
                Layout.fillWidth: true
                from: 0
                to: player.model.sliderMaximum
                value: player.model.sliderValue
                enabled: player.model.sliderEnabled
                Accessible.name: player.model.positionLabel
                Accessible.description: player.model.spokenValue
                onMoved: player.model.drag(value)
                onPressedChanged: if (!pressed) player.model.release(value)
            }
        }
        Label {
            objectName: "attachment-audio-time"
            Layout.leftMargin: 52
            text: player.model.timeText
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            color: player.foreground
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
