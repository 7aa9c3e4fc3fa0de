// The only screen of a beacon. While the beacon is up: its introduction and
// the way out; while the mode restores or a retry runs: a progress mark;
// otherwise why the beacon is down, Retry, and with a configuration the way
// out. What shows is BeaconHomeController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "beaconHomePage"
    readonly property var t: home.texts
    title: home.title

    BeaconHomeController {
        id: home
        objectName: "beaconHomeController"
    }

    ProgressRing {
        objectName: "beaconHomeWaiting"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 32
        visible: home.view === "waiting" || home.view === "missing"
        Accessible.name: page.title
    }
    Label {
        objectName: "beaconHomeProblem"
        Layout.fillWidth: true
        visible: home.view === "unavailable"
        text: home.body
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        wraps: true
        objectName: "beaconHomeRetry"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: home.view === "unavailable"
        text: page.t.retry
        onClicked: home.retry()
    }
    Label {
        objectName: "beaconHomeSummary"
        Layout.fillWidth: true
        visible: home.view === "beacon"
        text: page.t.outdoorSummary
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    KitButton {
        wraps: true
        objectName: "beaconHomeLeave"
        Layout.topMargin: 8
        variant: "text"
        visible: home.canLeave && (home.view === "unavailable" || home.view === "beacon")
        text: page.t.leave
        onClicked: home.openExit()
    }
}
