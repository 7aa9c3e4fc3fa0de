// Sits around the whole application, right outside the emergency shell:
// while a contact's check-in is overdue or the user's own trip is due, a
// banner in the alert colours across the top names the first overdue
// sender (or says "I have arrived"), with a button to the check-ins page;
// the content below loses the top inset the banner takes. The content adds
// no level of its own to the accessibility tree: the pages stay a child of
// the window's frame, where assistive tools and the window tests find them.
// The rules are the controller's.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Safety
import Ulvoxen.Arrival

Item {
    id: attention
    objectName: "arrivalAttention"
    default property alias content: holder.data
    readonly property QtObject controller: arrival
    property real topInset: 0
    // No banner while another surface is the only screen (the beacon's).
    property bool suspended: false
    // The content's own top inset: none while the banner covers the top.
    readonly property real contentInset: !suspended && arrival.shown ? 0 : topInset

    ArrivalAttentionController { id: arrival }

    Column {
        id: bannerColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        // A new id makes a new banner, and with it a new live region.
        Repeater {
            model: !attention.suspended && arrival.shown ? [arrival.bannerId] : []
            EmergencyBanner {
                required property string modelData
                objectName: "arrivalBanner"
                width: bannerColumn.width
                bannerId: modelData
                text: arrival.text
                sos: false
                iconName: "timer"
                topInset: attention.topInset
                KitIconButton {
                    objectName: "arrivalBannerOpen"
                    label: arrival.openLabel
                    iconName: "chevron_right"
                    color: AppTheme.onErrorContainer
                    onClicked: arrival.open()
                }
            }
        }
    }

    Item {
        id: holder
        objectName: "arrivalAttentionContent"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: bannerColumn.bottom
    }
}
