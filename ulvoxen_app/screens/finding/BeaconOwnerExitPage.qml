// Releasing a beacon from the owner's phone: the beacon's name, the outcome
// of the last try, a progress mark while it runs, and the one button until
// the beacon left beacon mode. What shows is BeaconOwnerExitController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "beaconOwnerExitPage"
    property BeaconOwnerExitController controller
    readonly property var t: controller ? controller.texts : ({})
    title: t.title || ""
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: if (page.controller) page.controller.closing()

    NicknameText {
        objectName: "beaconOwnerExitName"
        Layout.fillWidth: true
        nickname: page.controller ? page.controller.name : ""
        font.pixelSize: Math.round(20 * AppTheme.textScale)
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
    }
    Label {
        id: outcome
        objectName: "beaconOwnerExitMessage"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: text.length > 0
        text: page.controller ? page.controller.message : ""
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: outcome
        text: outcome.text
    }
    ProgressRing {
        objectName: "beaconOwnerExitBusy"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 16
        visible: page.controller && page.controller.busy
        Accessible.name: page.title
    }
    KitButton {
        objectName: "beaconOwnerExitLeave"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        visible: page.controller && !page.controller.done
        enabled: page.controller && !page.controller.busy
        text: page.t.leave || ""
        onClicked: page.controller.confirm()
    }
}
