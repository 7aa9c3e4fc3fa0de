// Setting the phone up as a beacon: without candidates, why and the way to
// "Who can find me"; otherwise the name, the owner's phone, other adults,
// the code twice, the help, the failure and the button. What shows and
// what is enabled is BeaconSetupController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "beaconSetupPage"
    readonly property var t: setup.texts
    readonly property bool hasCandidates: setup.candidates.length > 0
    title: t.title
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    BeaconSetupController {
        id: setup
        objectName: "beaconSetupController"
        view: page
    }
    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: setup.closing()

    Label {
        objectName: "beaconSetupPrepare"
        Layout.fillWidth: true
        visible: !page.hasCandidates
        text: page.t.prepare
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    KitButton {
        objectName: "beaconSetupAccess"
        Layout.topMargin: 16
        wraps: true
        visible: !page.hasCandidates
        text: page.t.access
        onClicked: setup.openAccess()
    }

    OutlinedTextField {
        objectName: "beaconSetupName"
        Layout.fillWidth: true
        visible: page.hasCandidates
        label: page.t.name
        maximumLength: 40
        helperText: setup.name.length + " / 40"
        enabled: !setup.busy
        text: setup.name
        onEdited: setup.name = text
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: page.hasCandidates
        text: page.t.ownerPhone
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Repeater {
        model: page.hasCandidates ? setup.candidates : []
        ListTile {
            required property var modelData
            objectName: "beaconOwner-" + modelData.peer
            Layout.fillWidth: true
            title: modelData.name
            enabled: !setup.busy
            Accessible.role: Accessible.RadioButton
            Accessible.name: title
            Accessible.checkable: true
            Accessible.checked: modelData.owner
            onClicked: setup.chooseOwner(modelData.peer)
            trailing: RadioButton {
                checked: modelData.owner
                focusPolicy: Qt.NoFocus
                Accessible.ignored: true
                onToggled: setup.chooseOwner(modelData.peer)
            }
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: setup.others.length > 0
        text: page.t.otherAdults
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Repeater {
        model: setup.others
        ListTile {
            required property var modelData
            objectName: "beaconOther-" + modelData.peer
            Layout.fillWidth: true
            title: modelData.name
            enabled: !setup.busy
            Accessible.role: Accessible.CheckBox
            Accessible.name: title
            Accessible.checkable: true
            Accessible.checked: modelData.checked
            onClicked: setup.toggleOther(modelData.peer)
            trailing: CheckBox {
                checked: modelData.checked
                focusPolicy: Qt.NoFocus
                Accessible.ignored: true
                onToggled: setup.toggleOther(modelData.peer)
            }
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: page.hasCandidates
        text: page.t.codeHelp
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    OwnerCodeField {
        objectName: "beaconSetupCode"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.hasCandidates
        label: page.t.code
        enabled: !setup.busy
        code: setup.code
        onCodeEdited: (typed) => setup.code = typed
    }
    OwnerCodeField {
        objectName: "beaconSetupConfirm"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.hasCandidates
        label: page.t.confirm
        enabled: !setup.busy
        code: setup.confirmation
        onCodeEdited: (typed) => setup.confirmation = typed
    }
    ExpansionTile {
        objectName: "beaconSetupLearnMore"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.hasCandidates
        title: page.t.learnMore
        Label {
            Layout.fillWidth: true
            text: page.t.help + "\n\n" + page.t.outdoorSummary
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
    Label {
        id: failure
        objectName: "beaconSetupFailed"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.hasCandidates && setup.failed
        text: page.t.unavailable
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: setup.failed ? page.t.unavailable : ""
    }
    KitButton {
        objectName: "beaconSetupEnable"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        visible: page.hasCandidates
        text: page.t.enable
        busy: setup.busy
        enabled: setup.canEnable
        onClicked: setup.save()
    }
}
