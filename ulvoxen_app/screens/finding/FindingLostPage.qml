// "I am lost": who the alert goes to, the status of the alert, the error
// with Retry, the main button of the phase (Send alert, Cancel, Stop), "I no
// longer need help", "Send my location again" and the outdoor-use warning.
// Given a beacon's inputs it is the beacon home's alert: the beacon's fixed
// contacts, no way back, and "Leave beacon mode" at the end.
// What shows and what is enabled is FindingLostController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "findingLostPage"
    readonly property var t: lost.texts
    readonly property string phase: lost.phase
    readonly property bool ready: phase === "ready"
    // The beacon home's inputs (BeaconHomeController.lostInputs), or none.
    property QtObject beacon: null
    readonly property bool beaconVariant: lost.beaconVariant
    title: t.title
    showBack: !beaconVariant
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    FindingLostController {
        id: lost
        objectName: "findingLostController"
        view: page
        beacon: page.beacon
    }
    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: lost.closing()

    Label {
        objectName: "findingLostAudience"
        Layout.fillWidth: true
        Layout.bottomMargin: 8
        visible: !page.beaconVariant
        text: page.t.audience
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        objectName: "findingLostNoAllowed"
        Layout.fillWidth: true
        visible: page.ready && !page.beaconVariant && lost.candidates.length === 0
        text: page.t.noAllowed
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    KitButton {
        objectName: "finding-lost-access"
        Layout.topMargin: 8
        wraps: true
        variant: "outlined"
        iconName: "person"
        visible: page.ready && !page.beaconVariant && lost.candidates.length === 0 && lost.controlsEnabled
        text: page.t.access
        onClicked: lost.openAccess()
    }
    Repeater {
        model: page.ready && !page.beaconVariant ? lost.candidates : []
        ListTile {
            required property var modelData
            objectName: "finding-lost-recipient-" + modelData.peer
            Layout.fillWidth: true
            title: Nicknames.clean(modelData.name)
            enabled: lost.controlsEnabled
            Accessible.role: Accessible.CheckBox
            Accessible.name: title
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            onClicked: lost.toggle(modelData.peer)
            trailing: CheckBox {
                checked: modelData.selected
                enabled: lost.controlsEnabled
                focusPolicy: Qt.NoFocus
                Accessible.ignored: true
                onToggled: {
                    checked = Qt.binding(() => modelData.selected)
                    lost.toggle(modelData.peer)
                }
            }
        }
    }
    Repeater {
        model: page.ready || page.beaconVariant ? [] : lost.targets
        Label {
            required property string modelData
            Layout.fillWidth: true
            text: Nicknames.clean(modelData)
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
    Label {
        objectName: "findingLostPointHint"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.ready && !page.beaconVariant
        text: page.t.pointHint
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        objectName: "findingLostChoose"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.ready && !page.beaconVariant && lost.candidates.length > 0 && !lost.anySelected
        text: page.t.choose
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        id: statusLine
        objectName: "findingLostStatus"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: text.length > 0
        text: lost.status
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: statusLine
        text: lost.status
    }
    Label {
        id: failure
        objectName: "findingLostError"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: text.length > 0
        text: lost.error
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: lost.error
    }
    KitButton {
        objectName: "finding-lost-retry"
        variant: "text"
        iconName: "refresh"
        wraps: true
        visible: lost.canRetry
        text: page.t.retry
        onClicked: lost.retry()
    }
    KitButton {
        objectName: "finding-lost-start"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        iconName: page.beaconVariant ? "" : "search"
        visible: page.ready
        busy: lost.busy
        enabled: lost.canStart
        text: page.t.start
        onClicked: lost.start()
    }
    KitButton {
        objectName: "finding-lost-cancel"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        iconName: "close"
        visible: page.phase === "countdown"
        enabled: lost.controlsEnabled
        text: page.t.cancel
        onClicked: lost.cancel()
    }
    KitButton {
        objectName: "finding-lost-stop"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        iconName: "stop"
        visible: page.phase === "active"
        enabled: lost.controlsEnabled
        text: page.t.stop
        onClicked: lost.stop()
    }
    KitButton {
        objectName: "finding-lost-safe"
        Layout.fillWidth: true
        Layout.topMargin: 8
        wraps: true
        variant: "outlined"
        iconName: "check"
        visible: lost.canSafe
        text: page.t.safe
        onClicked: lost.safe()
    }
    KitButton {
        objectName: "finding-lost-point"
        Layout.topMargin: 8
        wraps: true
        variant: "text"
        iconName: "map"
        visible: lost.canResendPoint
        text: page.t.resendPoint
        onClicked: lost.resendPoint()
    }
    Label {
        objectName: "findingLostBeaconPointHint"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.ready && page.beaconVariant
        text: page.t.pointHint
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        objectName: "findingLostOutdoorSummary"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: page.t.outdoorSummary
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    ExpansionTile {
        objectName: "findingLostOutdoor"
        Layout.fillWidth: true
        title: page.t.outdoorTitle
        leadingIcon: "landscape"
        Label {
            Layout.fillWidth: true
            text: page.t.outdoorDetails
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
    KitButton {
        // The beacon's way out, as on its home while it is down.
        objectName: "beaconHomeLeave"
        Layout.topMargin: 8
        wraps: true
        variant: "text"
        visible: page.beaconVariant
        text: page.t.leave
        onClicked: lost.ownerExit()
    }
}
