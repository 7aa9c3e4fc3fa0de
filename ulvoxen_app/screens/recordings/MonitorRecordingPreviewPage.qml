// Playing back one recording: the progress while busy, the error with its
// retry, the picture of a recording with video (or its waiting line), the
// play button, the position slider with its time, the recording's card,
// and Keep and Delete. While the preview is being released after a failure
// only the leave retry shows. What shows is MonitorRecordingPreviewScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtMultimedia
import Ulvoxen.Kit
import Ulvoxen.Recordings

FindingPageScaffold {
    id: page
    objectName: "monitorRecordingPreviewPage"
    required property MonitorRecordingPreviewScreen screen
    readonly property var t: screen.texts
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.screen.leave()
    Component.onCompleted: page.screen.start()

    ColumnLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 560
        spacing: 12

        ProgressBar {
            objectName: "recordingPreviewBusy"
            Layout.fillWidth: true
            visible: page.screen.busy
            indeterminate: true
            Accessible.name: page.t.title
        }
        Label {
            id: errorLine
            objectName: "recordingPreviewError"
            Layout.fillWidth: true
            visible: page.screen.showsError
            text: page.t.error
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        LiveRegion {
            target: errorLine
            text: page.screen.showsError ? page.t.error : ""
        }
        KitButton {
            objectName: "recordingPreviewRetry"
            visible: page.screen.showsRetry
            variant: "text"
            text: page.t.retry
            onClicked: page.screen.retry()
        }
        KitButton {
            objectName: "recordingPreviewLeaveRetry"
            visible: page.screen.closing
            enabled: page.screen.leaveRetryEnabled
            text: page.t.retry
            onClicked: page.screen.leave()
        }
        Item {
            objectName: "recordingPreviewPicture"
            Layout.fillWidth: true
            Layout.preferredHeight: width / Math.max(0.1, page.screen.pictureAspect)
            visible: page.screen.showsPicture
            Accessible.role: Accessible.Graphic
            Accessible.name: page.t.picture
            VideoOutput {
                id: picture
                anchors.fill: parent
                fillMode: VideoOutput.PreserveAspectFit
                Component.onCompleted: page.screen.showPictureIn(picture.videoSink)
            }
        }
        Label {
            id: waitingLine
            objectName: "recordingPreviewWaiting"
            Layout.fillWidth: true
            visible: page.screen.showsWaiting
            text: page.t.waiting
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        LiveRegion {
            target: waitingLine
            text: page.screen.showsWaiting ? page.t.waiting : ""
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 64
            implicitHeight: 64
            radius: 32
            visible: page.screen.showsPlayer
            // The tonal face of the main button.
            color: AppTheme.surfaceContainerHighest
            KitIconButton {
                objectName: "recordingPreviewPlay"
                anchors.fill: parent
                label: page.screen.playLabel
                iconName: page.screen.playIcon
                color: AppTheme.onSurface
                enabled: !page.screen.busy
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        name: page.screen.playIcon
                        size: 32
                        color: AppTheme.onSurface
                        opacity: page.screen.busy ? 0.38 : 1
                    }
                }
                onClicked: page.screen.toggle()
            }
        }
        Slider {
            id: slider
            objectName: "recordingPreviewSlider"
            Layout.fillWidth: true
            visible: page.screen.showsPlayer
            from: 0
            to: page.screen.sliderMaximum
            value: page.screen.sliderValue
            enabled: page.screen.sliderEnabled
            Accessible.name: page.t.position
            Accessible.description: page.screen.positionText
            onMoved: page.screen.drag(slider.value)
            onPressedChanged: {
                if (!pressed)
                    page.screen.dragEnded(slider.value)
            }
        }
        Label {
            objectName: "recordingPreviewPosition"
            Layout.fillWidth: true
            visible: page.screen.showsPlayer
            text: page.screen.positionText
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        RecordingSummary {
            objectName: "recordingPreviewSummary"
            Layout.fillWidth: true
            visible: page.screen.hasSummary
            summary: page.screen.summary
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            KitButton {
                objectName: "recordingPreviewKeep"
                visible: page.screen.showsKeep
                enabled: !page.screen.busy
                iconName: "check"
                text: page.t.keep
                onClicked: page.screen.keep()
            }
            KitButton {
                objectName: "recordingPreviewDelete"
                visible: page.screen.showsDelete
                enabled: !page.screen.busy
                variant: "outlined"
                iconName: "delete"
                text: page.t["delete"]
                onClicked: page.screen.remove()
            }
        }
    }
}
