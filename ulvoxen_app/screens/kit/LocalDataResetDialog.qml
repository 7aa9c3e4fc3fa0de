// The confirmation of every action that erases the local data and starts
// over: the explanation, Cancel and the confirm button in the error colours.
// While the action runs it cannot be closed and both buttons are disabled;
// a failure shows inside it. The controller (ResetDialogController) runs it.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

KitDialog {
    id: dialog
    required property QtObject controller
    property string confirmKey: "confirm-reset"
    title: controller.title
    dismissible: !controller.busy

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: dialog.controller.explanation
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.onSurfaceVariant
        }
        Label {
            id: failure
            objectName: "resetError"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.controller.errorText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        LiveRegion {
            target: failure
            text: dialog.controller.errorText
        }
    }
    footer: DialogActions {
        KitButton {
            objectName: "resetCancel"
            variant: "text"
            text: dialog.controller.cancelText
            enabled: !dialog.controller.busy
            onClicked: dialog.close()
        }
        KitButton {
            objectName: dialog.confirmKey
            variant: "error"
            text: dialog.controller.actionText
            iconName: dialog.controller.title.length > 0 ? "restart_alt" : ""
            busy: dialog.controller.busy
            enabled: !dialog.controller.busy
            onClicked: dialog.controller.reset()
        }
    }
}
