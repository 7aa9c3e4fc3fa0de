// This device as a baby monitor for a web browser on the same Wi-Fi: the
// hint, the warning, the audio-and-video switch and "Create a code" while
// idle; the invitation code to type into the parent page; the comparison
// code with the start; otherwise the session's status. Stop follows while a
// session runs, and an error line last. What shows is BrowserMonitorScreen's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Monitor

FindingPageScaffold {
    id: page
    objectName: "browserMonitorPage"
    required property BrowserMonitorScreen screen
    readonly property var t: screen.texts
    readonly property string view: screen.view
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.screen.leave()

    ColumnLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 560
        spacing: 12

        // Idle.
        Label {
            objectName: "browserMonitorHint"
            Layout.fillWidth: true
            visible: page.view === "idle"
            text: page.t.hint
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            objectName: "browserMonitorWarning"
            Layout.fillWidth: true
            visible: page.view === "idle"
            text: page.t.warning
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        SwitchTile {
            objectName: "browserMonitorVideo"
            Layout.fillWidth: true
            visible: page.view === "idle"
            title: page.t.video
            switchedOn: page.screen.videoChoice
            changeable: !page.screen.creating
            onToggledTo: value => page.screen.videoChoice = value
        }
        Label {
            objectName: "browserMonitorStopped"
            Layout.fillWidth: true
            visible: page.view === "idle" && page.screen.showsStopped
            text: page.t.stopped
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        KitButton {
            objectName: "browserMonitorCreate"
            Layout.fillWidth: true
            visible: page.view === "idle"
            enabled: !page.screen.creating && !page.screen.leaving
            busy: page.screen.creating
            text: page.t.create
            Accessible.name: text
            onClicked: page.screen.create()
        }

        // Invitation.
        Label {
            objectName: "browserMonitorEntry"
            Layout.fillWidth: true
            visible: page.view === "invitation"
            text: page.t.entry
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        TextEdit {
            objectName: "browserMonitorInvitationCode"
            Layout.fillWidth: true
            visible: page.view === "invitation"
            text: page.screen.invitationCode
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: AppTheme.onSurface
            font.pixelSize: Math.round(28 * AppTheme.textScale)
            font.family: "monospace"
            // A code reads left to right in every language.
            LayoutMirroring.enabled: false
            horizontalAlignment: TextEdit.AlignLeft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // Comparison.
        Label {
            objectName: "browserMonitorCompare"
            Layout.fillWidth: true
            visible: page.view === "comparison"
            text: page.t.compare
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            objectName: "browserMonitorComparisonCode"
            Layout.fillWidth: true
            visible: page.view === "comparison"
            text: page.screen.comparisonCode
            font.pixelSize: Math.round(32 * AppTheme.textScale)
            font.family: "monospace"
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 12
            maximumLineCount: 1
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            Accessible.name: text
        }
        Label {
            objectName: "browserMonitorWait"
            Layout.fillWidth: true
            visible: page.view === "comparison" && !page.screen.canStart
            text: page.t.wait
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        KitButton {
            objectName: "browserMonitorStart"
            Layout.fillWidth: true
            visible: page.view === "comparison"
            enabled: page.screen.canStart
            text: page.t.start
            Accessible.name: text
            onClicked: page.screen.start()
        }

        // Opening, starting, active, stopping.
        Label {
            objectName: "browserMonitorStatus"
            Layout.fillWidth: true
            visible: page.view === "status"
            text: page.screen.statusText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "browserMonitorStop"
            Layout.fillWidth: true
            visible: page.view !== "idle"
            variant: "outlined"
            text: page.t.stop
            Accessible.name: text
            onClicked: page.screen.stop()
        }
        Label {
            objectName: "browserMonitorError"
            Layout.fillWidth: true
            visible: page.screen.errorText.length > 0
            text: page.screen.errorText
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
