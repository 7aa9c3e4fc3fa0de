// The baby monitor's status card: an icon and a semi-bold text side by
// side, wrapping when narrow; announced when it is a live region.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    property string icon
    property string text
    property bool live: false
    Layout.fillWidth: true
    Accessible.role: live ? Accessible.AlertMessage : Accessible.StaticText
    Accessible.name: text
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Icon {
            name: card.icon
            visible: card.icon.length > 0
            color: AppTheme.primary
        }
        Label {
            Layout.fillWidth: true
            text: card.text
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.DemiBold
            Accessible.ignored: true
        }
    }
}
