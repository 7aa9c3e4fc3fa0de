// The card left where the person cancelled a renewal: the text, read out as
// it comes, and one button (a retry while the person can be reached, else
// the way to meet them again), "Sending the request…" while a retry runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    objectName: "contactRenewalCancelledCard"
    required property QtObject controller

    Label {
        objectName: "renewalCancelledText"
        Layout.fillWidth: true
        text: card.controller.text
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "renewalCancelledAction"
        Layout.minimumWidth: 48
        Layout.minimumHeight: 48
        text: card.controller.buttonText
        enabled: !card.controller.busy
        onClicked: card.controller.press()
    }
}
