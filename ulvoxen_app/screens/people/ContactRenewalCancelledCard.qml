// The card left where a renewal request was cancelled: the text as a live
// region and one button, "Retry" or "Around me", disabled while a retry
// runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    objectName: "contactRenewalCancelledCard"
    required property QtObject controller

    Label {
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
        text: card.controller.buttonText
        enabled: !card.controller.busy
        onClicked: card.controller.press()
    }
}
