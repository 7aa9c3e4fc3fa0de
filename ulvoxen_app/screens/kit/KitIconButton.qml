// An icon button at least 48 by 48: its icon is its only label, so it
// requires an accessible name, shown as its tooltip too.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

AbstractButton {
    id: button
    required property string label
    property string iconName
    property color color: AppTheme.onSurfaceVariant
    implicitWidth: 48
    implicitHeight: 48
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.clicked()
    ToolTip.visible: hovered && label.length > 0
    ToolTip.text: label
    ToolTip.delay: 600

    background: Rectangle {
        radius: width / 2
        color: "transparent"
        // The keyboard's place shows as a ring, as on the kit's buttons.
        border.width: button.visualFocus ? 2 : 0
        border.color: button.color
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.color
            opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
        }
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.iconName
            color: button.enabled ? button.color : Qt.rgba(button.color.r, button.color.g, button.color.b, 0.38)
        }
    }
}
