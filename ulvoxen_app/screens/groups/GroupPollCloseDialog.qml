// Closing one's own poll: the confirmation, or the failure text when the
// close was refused, cancel, and "Close poll" while closing is possible.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

KitDialog {
    id: dialog
    required property GroupPollCloseDialogModel model
    title: dialog.model.title

    Connections {
        target: dialog.model
        function onCloseRequested() { dialog.close() }
    }

    Label {
        objectName: "group-poll-close-text"
        width: parent ? parent.width : 0
        text: dialog.model.text
        wrapMode: Text.Wrap
        color: dialog.model.failed ? AppTheme.error : AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    footer: DialogActions {
        KitButton {
            objectName: "group-poll-close-cancel"
            variant: "text"
            text: dialog.model.cancelLabel
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "group-poll-close-confirm"
            text: dialog.model.closeLabel
            enabled: dialog.model.closeEnabled
            onClicked: dialog.model.close()
        }
    }
}
