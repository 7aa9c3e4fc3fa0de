// One pending connection request of the conversation: its icon, its title
// on one line and a chevron; a tap opens the request's pairing dialog.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    required property var modelData
    signal chosen(QtObject request)
    padding: 0

    AbstractButton {
        id: row
        Layout.fillWidth: true
        implicitHeight: Math.max(56, content.implicitHeight + 16)
        Accessible.role: Accessible.Button
        Accessible.name: card.modelData.title
        Accessible.onPressAction: card.chosen(card.modelData.request)
        onClicked: card.chosen(card.modelData.request)
        background: Rectangle {
            color: row.down ? AppTheme.surfaceContainerHigh : "transparent"
            radius: 12
        }
        contentItem: RowLayout {
            id: content
            spacing: 16
            Item { implicitWidth: 0 }
            Icon {
                name: card.modelData.icon
                color: AppTheme.onSurfaceVariant
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: card.modelData.title
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.ignored: true
            }
            Icon {
                name: "chevron_right"
                color: AppTheme.onSurfaceVariant
                Accessible.ignored: true
            }
            Item { implicitWidth: 0 }
        }
    }
}
