// A file message's content: the row with the file's icon (or the save
// tile), name and size, the preview by media type and the progress
// indicator. Every state and text comes from its FileBubbleController.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bubbles

ColumnLayout {
    id: bubble
    objectName: "file-bubble"
    required property FileBubbleController controller
    property color foreground: AppTheme.onSurface
    readonly property var t: controller.texts
    spacing: 8

    ItemDelegate {
        id: row
        objectName: "file-bubble-row"
        Layout.fillWidth: true
        Layout.minimumHeight: 56
        padding: 0
        enabled: bubble.controller.hasPath
        Accessible.name: bubble.controller.savable ? bubble.t.saveFile + ", " + bubble.controller.name
                                                   : bubble.controller.name
        ToolTip.visible: hovered
        ToolTip.text: bubble.controller.name
        onClicked: bubble.controller.save()
        background: null
        contentItem: RowLayout {
            spacing: 12
            Item {
                implicitWidth: 40
                implicitHeight: 44
                Icon {
                    anchors.centerIn: parent
                    name: bubble.controller.savable ? "file_download" : bubble.controller.iconName
                    color: bubble.foreground
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "file-bubble-name"
                    Layout.fillWidth: true
                    text: bubble.controller.name
                    color: bubble.foreground
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    font.weight: Font.DemiBold
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    wrapMode: Text.Wrap
                    Accessible.ignored: true
                }
                Label {
                    objectName: "file-bubble-size"
                    visible: text.length > 0
                    text: bubble.controller.sizeText
                    color: bubble.foreground
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    Accessible.ignored: true
                }
            }
        }
    }

    // The preview.
    Label {
        objectName: "file-bubble-unavailable"
        Layout.fillWidth: true
        visible: bubble.controller.previewKind === "unavailable"
                 || (bubble.controller.previewKind === "image" && bubble.controller.previewState === "unavailable")
                 || (bubble.controller.previewKind === "audio" && bubble.controller.audioState === "unavailable")
        text: bubble.t.unavailable
        wrapMode: Text.Wrap
        color: bubble.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    AbstractButton {
        objectName: "file-bubble-image"
        Layout.fillWidth: true
        Layout.preferredHeight: 180
        visible: bubble.controller.previewKind === "image" && bubble.controller.previewState === "ready"
        Accessible.role: Accessible.Button
        Accessible.name: bubble.t.openFile
        onClicked: bubble.controller.openImage()
        contentItem: PreviewImageItem {
            image: bubble.controller.previewImage
            cover: true
            radius: 12
        }
    }
    Loader {
        objectName: "file-bubble-audio"
        Layout.fillWidth: true
        active: bubble.controller.previewKind === "audio" && bubble.controller.audioState === "ready"
        visible: active
        sourceComponent: AttachmentAudioPlayer {
            model: bubble.controller.audioModel
            foreground: bubble.foreground
        }
    }
    KitButton {
        objectName: "file-bubble-play"
        visible: bubble.controller.previewKind === "video"
        iconName: "play_arrow"
        text: bubble.t.play
        enabled: !bubble.controller.opening
        onClicked: bubble.controller.openVideo()
    }

    // The progress indicator.
    Label {
        objectName: "file-progress-integrity"
        Layout.fillWidth: true
        visible: bubble.controller.progressKind === "integrityFailed"
        text: bubble.t.integrityFailed
        wrapMode: Text.Wrap
        color: bubble.foreground
        font.pixelSize: Math.round(12 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ColumnLayout {
        objectName: "file-progress-view"
        Layout.fillWidth: true
        visible: bubble.controller.progressKind === "progress"
        spacing: 4
        ProgressBar {
            id: bar
            Layout.fillWidth: true
            indeterminate: bubble.controller.progressIndeterminate
            value: bubble.controller.progressValue
            Accessible.ignored: true
            // The bubble's text colour on a track of it at 15 %.
            background: Rectangle {
                implicitHeight: 4
                radius: 2
                color: Qt.rgba(bubble.foreground.r, bubble.foreground.g, bubble.foreground.b, 0.15)
            }
            contentItem: Item {
                implicitHeight: 4
                Rectangle {
                    width: bar.indeterminate ? parent.width * 0.3 : bar.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: bubble.foreground
                    x: bar.indeterminate ? (parent.width - width) * sweep.phase : 0
                    QtObject {
                        id: sweep
                        property real phase: 0
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "file-progress-status"
                text: bubble.controller.progressStatus
                color: bubble.foreground
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "file-progress-remaining"
                visible: text.length > 0
                text: bubble.controller.progressRemaining
                color: bubble.foreground
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        visible: bubble.controller.progressKind !== "nothing" && bubble.controller.progressKind !== "integrityFailed"
        Loader {
            objectName: "file-progress-receive"
            active: bubble.controller.progressKind === "largeReceive" && bubble.controller.receiveModel !== null
            visible: active
            sourceComponent: LargeFileReceiveAction { model: bubble.controller.receiveModel }
        }
        Label {
            objectName: "file-progress-consent"
            visible: bubble.controller.progressKind === "waitingConsent"
            text: bubble.t.waitingConsent
            color: bubble.foreground
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "file-progress-waiting-fast"
            width: Math.min(implicitWidth, parent.width)
            visible: bubble.controller.showWaitingFast
            text: bubble.t.waitingFast
            wrapMode: Text.Wrap
            color: bubble.foreground
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KitButton {
            objectName: "file-progress-connect"
            visible: bubble.controller.showConnect
            variant: "text"
            iconName: "wifi_tethering"
            text: bubble.t.connect
            onClicked: bubble.controller.connectDirect()
        }
        KitIconButton {
            objectName: "file-progress-stop"
            visible: bubble.controller.showStop
            label: bubble.t.stop
            iconName: "stop_circle"
            color: bubble.foreground
            onClicked: bubble.controller.stop()
        }
        Label {
            objectName: "file-progress-stopped"
            visible: bubble.controller.progressKind === "stopped"
            text: bubble.t.stopped
            color: bubble.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
