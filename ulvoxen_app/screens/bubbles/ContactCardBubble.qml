// A contact card in the conversation: the card's heading and fields, and
// for a received card "Add to contacts" and, when offered, "Send mine".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bubbles

Item {
    id: bubble
    objectName: "contact-card-bubble"
    required property ContactCardBubbleController controller
    readonly property var t: controller.texts
    visible: controller.shown
    implicitWidth: parent ? parent.width : 360
    implicitHeight: visible ? card.implicitHeight + 8 : 0
    Component.onCompleted: controller.setView(bubble)

    Rectangle {
        id: card
        anchors.left: bubble.controller.received ? parent.left : undefined
        anchors.right: bubble.controller.received ? undefined : parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        y: 4
        width: Math.min(400, bubble.width - 32)
        implicitHeight: column.implicitHeight + 32
        radius: 16
        color: bubble.controller.received ? AppTheme.surfaceContainerHigh : AppTheme.surfaceContainerHighest
        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: card.width - 32
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: bubble.controller.heading
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.weight: Font.Medium
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ContactCardDetails {
                Layout.fillWidth: true
                fields: bubble.controller.fields
            }
            MessageStatusIndicator {
                objectName: "contact-card-status"
                Layout.alignment: Qt.AlignRight
                visible: bubble.controller.statusShown
                status: bubble.controller.status
                shown: bubble.controller.statusShown
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: bubble.controller.received
                spacing: 8
                KitButton {
                    objectName: "contact-card-add"
                    width: Math.min(implicitWidth, parent.width)
                    wraps: true
                    variant: "tonal"
                    text: bubble.t.add || ""
                    enabled: !bubble.controller.busy
                    onClicked: bubble.controller.addToContacts()
                }
                KitButton {
                    objectName: "contact-card-send-mine"
                    width: Math.min(implicitWidth, parent.width)
                    wraps: true
                    visible: bubble.controller.sendMineShown
                    variant: "text"
                    text: bubble.t.sendMine || ""
                    enabled: !bubble.controller.busy
                    onClicked: bubble.controller.sendMine()
                }
            }
        }
    }
}
