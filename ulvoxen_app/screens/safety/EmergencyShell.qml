// Sits around every screen: while someone's SOS waits for the user, a
// banner across the top names the sender, with View SOS and Close; the
// content below loses the top inset the banner takes. Without an SOS the
// content fills the window alone. The rules are the controller's.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Safety

Item {
    id: shell
    objectName: "emergencyShell"
    default property alias content: holder.data
    readonly property QtObject controller: emergency
    property real topInset: 0
    // No banner while another surface is the only screen (the beacon's).
    property bool suspended: false

    EmergencyShellController { id: emergency }

    Column {
        id: bannerColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        // A new id makes a new banner, and with it a new live region.
        Repeater {
            model: !shell.suspended && emergency.shown ? [emergency.bannerId] : []
            EmergencyBanner {
                required property string modelData
                width: bannerColumn.width
                bannerId: modelData
                text: emergency.text
                topInset: shell.topInset
                KitIconButton {
                    objectName: "emergencyView"
                    label: emergency.viewLabel
                    iconName: "visibility"
                    color: AppPalette.onEmergency
                    onClicked: emergency.view()
                }
                KitIconButton {
                    objectName: "emergencyDismiss"
                    label: emergency.closeLabel
                    iconName: "close"
                    color: AppPalette.onEmergency
                    onClicked: emergency.dismissShown()
                }
            }
        }
    }

    Item {
        id: holder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: bannerColumn.bottom
    }
}
