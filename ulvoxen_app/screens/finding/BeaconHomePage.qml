// The only screen of a beacon. While the beacon is up it is the lost alert
// in its beacon variant ("I am lost" to the beacon's contacts, and the way
// out); while the mode restores or a retry runs: a progress mark;
// otherwise why the beacon is down, Retry, and with a configuration the way
// out. What shows is BeaconHomeController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

Item {
    id: page
    objectName: "beaconHomePage"
    readonly property var t: home.texts
    readonly property string title: shown.item ? shown.item.title : home.title

    BeaconHomeController {
        id: home
        objectName: "beaconHomeController"
        // The alert is built anew for each configuration.
        onLostInputsChanged: {
            shown.active = false
            shown.active = true
        }
    }

    Loader {
        id: shown
        anchors.fill: parent
        sourceComponent: home.view === "beacon" && home.lostInputs ? beaconAlert : homeBody
    }

    Component {
        id: beaconAlert
        FindingLostPage {
            beacon: home.lostInputs
        }
    }

    Component {
        id: homeBody
        FindingPageScaffold {
            title: home.title

            ProgressRing {
                objectName: "beaconHomeWaiting"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 32
                visible: home.view === "waiting" || home.view === "missing"
                Accessible.name: home.title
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
            KitButton {
                wraps: true
                objectName: "beaconHomeLeave"
                Layout.topMargin: 8
                variant: "text"
                visible: home.canLeave && home.view === "unavailable"
                text: page.t.leave
                onClicked: home.openExit()
            }
        }
    }
}
