// "Who can find me": the summary, the storage or permission text with
// Retry, the way to add a contact in person while nobody is listed, one
// switch per contact, the precise-ranging choice where the phone has the
// hardware, and the outdoor-use warning. What shows and what can be touched
// is FindingAccessController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "findingAccessPage"
    readonly property var t: access.texts
    readonly property bool empty: access.entries.length === 0
    title: t.title
    titleInBody: empty && access.canAddContact
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    FindingAccessController {
        id: access
        objectName: "findingAccessController"
        view: page
    }
    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: access.closing()

    Label {
        objectName: "findingAccessSummary"
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        visible: !page.empty
        text: page.t.summary
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        id: failure
        objectName: "findingAccessError"
        Layout.fillWidth: true
        visible: access.error.length > 0
        text: access.error
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: access.error
    }
    KitButton {
        objectName: "findingAccessRetry"
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        wraps: true
        variant: "tonal"
        iconName: "refresh"
        visible: access.error.length > 0 && access.canRetry
        text: page.t.retry
        onClicked: access.retry()
    }
    Label {
        objectName: "findingAccessNoVerified"
        Layout.fillWidth: true
        visible: page.empty
        text: page.t.noVerified
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    KitButton {
        objectName: "findingAccessAddContact"
        Layout.topMargin: 16
        wraps: true
        iconName: "person_add"
        visible: page.empty && access.canAddContact
        text: page.t.addContact
        onClicked: access.addContact()
    }
    Repeater {
        model: access.entries
        SwitchTile {
            required property var modelData
            objectName: "finding-contact-" + modelData.peer
            Layout.fillWidth: true
            title: Nicknames.clean(modelData.name)
            subtitle: modelData.pending ? page.t.pending : modelData.allowed ? page.t.canFind : page.t.notAllowed
            switchedOn: modelData.allowed
            changeable: !modelData.pending && modelData.changeable
            onToggledTo: (value) => access.setContact(modelData.peer, value)
        }
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        implicitHeight: 1
        visible: access.hasPrecise
        color: AppTheme.outlineVariant
        Accessible.ignored: true
    }
    SwitchTile {
        objectName: "finding-precise-choice"
        Layout.fillWidth: true
        visible: access.hasPrecise
        title: page.t.preciseTitle
        subtitle: page.t.experimental
        switchedOn: access.hasPrecise && access.precise.enabled
        changeable: access.hasPrecise && !access.precise.busy && access.precise.changeable
        onToggledTo: (value) => access.setPrecise(value)
    }
    Label {
        objectName: "findingPreciseHint"
        Layout.fillWidth: true
        visible: access.hasPrecise
        text: page.t.preciseHint
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    RowLayout {
        id: preciseBusy
        objectName: "findingPreciseBusy"
        Layout.fillWidth: true
        visible: access.hasPrecise && access.precise.busy
        Label {
            id: preciseWorking
            Layout.fillWidth: true
            text: page.t.pending
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KitButton {
            objectName: "findingPreciseCancel"
            variant: "text"
            visible: access.hasPrecise && access.precise.cancellable
            text: page.t.cancel
            onClicked: access.setPrecise(false)
        }
    }
    LiveRegion {
        target: preciseWorking
        text: access.hasPrecise && access.precise.busy ? page.t.pending : ""
    }
    Label {
        objectName: "findingAccessOutdoorSummary"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: page.t.outdoorSummary
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    ExpansionTile {
        objectName: "findingAccessOutdoor"
        Layout.fillWidth: true
        title: page.t.outdoorTitle
        Label {
            Layout.fillWidth: true
            text: page.t.outdoorDetails
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
}
