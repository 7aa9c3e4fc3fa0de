// The baby monitor's recording controls: the monitor's card while the
// listener records; on the listener the progress of one recording (its
// running time left to right), its failure with Keep, Retry and Delete, the
// finished recording's card with Keep, Play and Delete, and the record
// buttons. What shows is BabyMonitorScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Recordings

ColumnLayout {
    id: controls
    required property var screen
    required property var v
    required property var t
    spacing: 8

    StatusCard {
        objectName: "babyMonitorPeerRecording"
        visible: (controls.v.recordIndicator || "").length > 0
        icon: "graphic_eq"
        text: controls.v.recordIndicator || ""
        live: true
    }
    Label {
        objectName: "babyMonitorRecordProgress"
        Layout.fillWidth: true
        visible: (controls.v.recordProgress || "").length > 0
        text: controls.v.recordProgress || ""
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        objectName: "babyMonitorRecordTime"
        Layout.fillWidth: true
        visible: (controls.v.recordTime || "").length > 0
        text: controls.v.recordTime || ""
        LayoutMirroring.enabled: false
        horizontalAlignment: Text.AlignLeft
        font.pixelSize: Math.round(20 * AppTheme.textScale)
        Accessible.name: text
    }
    ProgressBar {
        objectName: "babyMonitorRecordBar"
        Layout.fillWidth: true
        visible: controls.v.recordBar === true
        indeterminate: true
        Accessible.name: controls.v.recordProgress || ""
    }
    KitButton {
        objectName: "babyMonitorStopRecording"
        visible: controls.v.recordStopShown === true
        enabled: controls.v.recordStopEnabled === true
        variant: "outlined"
        iconName: "stop_circle"
        text: controls.t.stopRecording
        Accessible.name: text
        onClicked: controls.screen.finishRecording()
    }
    Label {
        objectName: "babyMonitorRecordFailure"
        Layout.fillWidth: true
        visible: (controls.v.recordFailure || "").length > 0
        text: controls.v.recordFailure || ""
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Flow {
        Layout.fillWidth: true
        visible: controls.v.recordFailureActions === true
        spacing: 8
        KitButton {
            objectName: "babyMonitorKeepInterrupted"
            visible: controls.v.recordKeepInterrupted === true
            enabled: controls.v.recordActionsEnabled === true
            iconName: "check"
            text: controls.t.keep
            Accessible.name: text
            onClicked: controls.screen.keepInterrupted()
        }
        KitButton {
            objectName: "babyMonitorRetryRecording"
            enabled: controls.v.recordActionsEnabled === true
            variant: "text"
            text: controls.t.retry
            Accessible.name: text
            onClicked: controls.screen.finishRecording()
        }
        KitButton {
            objectName: "babyMonitorDeleteAttempt"
            enabled: controls.v.recordActionsEnabled === true
            variant: "outlined"
            iconName: "delete"
            text: controls.t["delete"]
            Accessible.name: text
            onClicked: controls.screen.discardRecording()
        }
    }
    Label {
        objectName: "babyMonitorRecordLimit"
        Layout.fillWidth: true
        visible: (controls.v.recordLimit || "").length > 0
        text: controls.v.recordLimit || ""
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    RecordingSummary {
        objectName: "babyMonitorRecordCard"
        Layout.fillWidth: true
        visible: controls.v.recordCard === true
        summary: controls.v.recordSummary || ({})
        KitButton {
            objectName: "babyMonitorKeep"
            visible: controls.v.recordCardKeep === true
            enabled: controls.v.recordActionsEnabled === true
            iconName: "check"
            text: controls.t.keep
            Accessible.name: text
            onClicked: controls.screen.keepRecording()
        }
        KitButton {
            objectName: "babyMonitorPlay"
            enabled: controls.v.recordActionsEnabled === true
            variant: "text"
            iconName: "play_arrow"
            text: controls.t.play
            Accessible.name: text
            onClicked: controls.screen.previewCompleted()
        }
        KitButton {
            objectName: "babyMonitorDelete"
            enabled: controls.v.recordActionsEnabled === true
            variant: "outlined"
            iconName: "delete"
            text: controls.t["delete"]
            Accessible.name: text
            onClicked: controls.screen.discardRecording()
        }
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        KitButton {
            objectName: "babyMonitorRecord"
            visible: controls.v.recordAudio === true
            enabled: controls.v.recordEnabled === true
            variant: "outlined"
            iconName: "graphic_eq"
            text: controls.t.record
            Accessible.name: text
            onClicked: controls.screen.beginRecording(false)
        }
        KitButton {
            objectName: "babyMonitorRecordVideo"
            visible: controls.v.recordVideo === true
            enabled: controls.v.recordEnabled === true
            variant: "outlined"
            iconName: "photo_camera"
            text: controls.t.recordVideo
            Accessible.name: text
            onClicked: controls.screen.beginRecording(true)
        }
    }
}
