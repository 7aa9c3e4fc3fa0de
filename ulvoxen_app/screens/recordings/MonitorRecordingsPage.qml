// The profile's recordings, newest first: the progress while loading, the
// error with its retry, "No recordings yet", the line on rows that cannot
// be shown, one card per recording with Play (ready or kept ones) and
// Delete, and "Show more" while another page exists. A failed release on
// leaving shows the leave retry. What shows is MonitorRecordingsScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Recordings

FindingPageScaffold {
    id: page
    objectName: "monitorRecordingsPage"
    required property MonitorRecordingsScreen screen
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
            objectName: "recordingsBusy"
            Layout.fillWidth: true
            visible: page.screen.busy
            indeterminate: true
            Accessible.name: page.t.title
        }
        Label {
            objectName: "recordingsError"
            Layout.fillWidth: true
            visible: page.screen.showsError
            text: page.t.error
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "recordingsRetry"
            visible: page.screen.showsError && !page.screen.showsLeaveRetry
            enabled: !page.screen.busy
            variant: "text"
            text: page.t.retry
            onClicked: page.screen.retry()
        }
        Label {
            objectName: "recordingsEmpty"
            Layout.fillWidth: true
            visible: page.screen.showsEmpty
            text: page.t.empty
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Label {
            objectName: "recordingsUnreadable"
            Layout.fillWidth: true
            visible: page.screen.showsUnreadable
            text: page.t.unreadable
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Repeater {
            model: page.screen.model
            RecordingSummary {
                id: card
                required property string recordingId
                required property var recordingSummary
                required property bool playable
                required property bool deleting
                objectName: "recordingCard-" + recordingId
                Layout.fillWidth: true
                summary: recordingSummary
                KitButton {
                    objectName: "recordingPlay-" + card.recordingId
                    visible: card.playable
                    enabled: page.screen.playEnabled
                    variant: "text"
                    iconName: "play_arrow"
                    text: page.t.play
                    onClicked: page.screen.preview(card.recordingId)
                }
                KitButton {
                    objectName: "recordingDelete-" + card.recordingId
                    enabled: page.screen.deleteOpen && !card.deleting
                    variant: "text"
                    iconName: "delete"
                    text: page.t["delete"]
                    onClicked: page.screen.remove(card.recordingId)
                }
            }
        }
        KitButton {
            objectName: "recordingsMore"
            visible: page.screen.showsMore
            enabled: !page.screen.busy
            variant: "text"
            iconName: "expand_more"
            text: page.t.more
            onClicked: page.screen.loadMore()
        }
        KitButton {
            objectName: "recordingsLeaveRetry"
            visible: page.screen.showsLeaveRetry
            text: page.t.retry
            onClicked: page.screen.leave()
        }
    }
}
