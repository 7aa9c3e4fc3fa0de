// Leaving beacon mode with the owner's code: the code field, the outcome of
// the last attempt, and the button, enabled at six digits while no attempt
// runs. What shows is BeaconExitController's; a right code closes the page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "beaconExitPage"
    readonly property var t: exit.texts
    title: t.title
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    BeaconExitController {
        id: exit
        objectName: "beaconExitController"
        view: page
        onLeft: leaver.leave()
    }
    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: exit.closing()

    OwnerCodeField {
        objectName: "beaconExitCode"
        Layout.fillWidth: true
        label: page.t.code
        enabled: !exit.busy
        code: exit.code
        onCodeEdited: (typed) => exit.code = typed
    }
    Label {
        id: outcome
        objectName: "beaconExitMessage"
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: exit.message.length > 0
        text: exit.message
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: outcome
        text: exit.message
    }
    KitButton {
        wraps: true
        objectName: "beaconExitLeave"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: page.t.leave
        busy: exit.busy
        enabled: exit.canLeave
        onClicked: exit.leave()
    }
}
