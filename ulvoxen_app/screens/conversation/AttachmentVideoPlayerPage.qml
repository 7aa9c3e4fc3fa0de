// The full page a video attachment plays on: the picture (or the failure
// text), a position slider, play and pause, and the elapsed and total times.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Ulvoxen.Kit
import Ulvoxen.Conversation

Page {
    id: page
    objectName: "attachment-video-page"
    required property AttachmentVideoPageModel model
    title: ""
    Accessible.name: page.model.positionLabel
    background: Rectangle { color: "black" }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            VideoOutput {
                id: picture
                objectName: "attachment-video-picture"
                visible: !page.model.videoError
                anchors.centerIn: parent
                width: Math.min(parent.width, parent.height * page.model.aspectRatio)
                height: width / page.model.aspectRatio
                fillMode: VideoOutput.PreserveAspectFit
                Accessible.ignored: true
                Component.onCompleted: page.model.attachOutput(picture)
            }
            Label {
                objectName: "attachment-video-error"
                visible: page.model.videoError
                anchors.centerIn: parent
                text: page.model.unavailableText
                color: "white"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 960
            Layout.preferredWidth: Math.min(960, page.width - 32)
            Layout.bottomMargin: 16
            Label {
                id: failedLine
                objectName: "attachment-video-failed"
                visible: page.model.failed
                Layout.fillWidth: true
                text: page.model.unavailableText
                color: "white"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                LiveRegion { target: failedLine; text: page.model.failed ? failedLine.text : "" }
            }
            Slider {
                objectName: "videoPlaybackPosition"
                Layout.fillWidth: true
                from: 0
                to: page.model.sliderMaximum
                value: page.model.sliderValue
                enabled: page.model.ready
                Accessible.name: page.model.positionLabel
                Accessible.description: page.model.positionText
                onPressedChanged: pressed ? page.model.startDrag() : page.model.release(value)
                onMoved: page.model.drag(value)
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                KitIconButton {
                    objectName: "attachment-video-toggle"
                    label: page.model.toggleTooltip
                    iconName: page.model.playing ? "pause" : "play_arrow"
                    color: "white"
                    enabled: page.model.toggleEnabled
                    focus: true
                    onClicked: page.model.toggle()
                }
                Row {
                    spacing: 4
                    LayoutMirroring.enabled: false
                    Label { objectName: "attachment-video-position"; text: page.model.positionText; color: "white"; Accessible.role: Accessible.StaticText; Accessible.name: text }
                    Label { text: "/"; color: "white"; Accessible.ignored: true }
                    Label { objectName: "attachment-video-duration"; text: page.model.durationText; color: "white"; Accessible.role: Accessible.StaticText; Accessible.name: text }
                }
            }
        }
    }
}
