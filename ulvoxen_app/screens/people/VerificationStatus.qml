// The badge of a contact's verification state: the verified or outlined
// shield and, unless compact, the text on one line; nothing for a contact
// without a known identity. The text is its only accessible label and its
// tooltip.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

RowLayout {
    id: badge
    objectName: "verificationStatus"
    property alias deviceId: status.deviceId
    property bool compact: false
    visible: status.shown
    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: status.text

    VerificationStatusController { id: status }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: status.text

    Icon {
        Layout.margins: badge.compact ? 8 : 0
        name: status.verifiedShield ? "verified_user" : "shield"
        size: 20
        color: AppTheme.onSurfaceVariant
    }
    Label {
        objectName: "verificationStatusText"
        visible: !badge.compact
        Layout.fillWidth: true
        text: status.text
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: Math.round(12 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.ignored: true
    }
}
