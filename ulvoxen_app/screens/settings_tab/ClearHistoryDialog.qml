// The confirmation of erasing the whole message history. While the erasure
// runs, neither button nor the back action closes it, and "Clear" shows a
// progress ring.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

KitDialog {
    id: dialog
    title: clearing.title
    dismissible: false
    readonly property QtObject controller: clearing

    ClearHistoryController {
        id: clearing
    }

    ScrollView {
        objectName: "clear-history-dialog"
        width: parent.width
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        Label {
            id: body
            objectName: "clear-history-text"
            width: parent.width
            text: clearing.body
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: clearing.title + ": " + text
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "clear-history-cancel"
            variant: "text"
            text: clearing.cancelText
            enabled: !clearing.clearing
            onClicked: clearing.cancel()
        }
        KitButton {
            objectName: "clear-history-confirm"
            variant: "errorText"
            text: clearing.clearText
            busy: clearing.clearing
            enabled: !clearing.clearing
            onClicked: clearing.clear()
        }
    }
}
