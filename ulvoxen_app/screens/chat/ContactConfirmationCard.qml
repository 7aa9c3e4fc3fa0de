// The card of a new contact the person has yet to confirm: the waiting
// line, read out as it comes; it has no actions and goes once the
// confirmation does.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    objectName: "contactConfirmationCard"
    required property string text

    Label {
        objectName: "contactConfirmationText"
        Layout.fillWidth: true
        text: card.text
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
