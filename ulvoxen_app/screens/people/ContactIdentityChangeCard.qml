// The card of a contact whose device identity changed: the text as a live
// region, "Accept again" (or "Sending the request…" while the renewal
// request goes out) and a progress bar meanwhile. Its controller decides
// every text and runs the acceptance.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    objectName: "contactIdentityChangeCard"
    required property QtObject controller

    Label {
        objectName: "identityChangeText"
        Layout.fillWidth: true
        text: card.controller.text
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "acceptContactAgain"
        visible: card.controller.buttonShown
        Layout.minimumWidth: 48
        text: card.controller.buttonText
        enabled: card.controller.buttonEnabled
        onClicked: card.controller.accept()
    }
    ProgressBar {
        visible: card.controller.progressShown
        Layout.fillWidth: true
        indeterminate: true
        Accessible.ignored: true
    }
}
