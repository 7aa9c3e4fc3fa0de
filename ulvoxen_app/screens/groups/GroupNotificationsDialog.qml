// A group's notification settings: mute the group, and alerts when the
// user is mentioned. The switches show the stored settings of the group as
// the transport lists it now and are disabled while saving, once the
// dialog's guard fails or after a roster change; a failed save shows the
// storage error. GroupNotificationsController decides every state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

KitDialog {
    id: dialog
    required property GroupNotificationsController controller
    readonly property var t: controller.texts
    title: t.title

    ColumnLayout {
        objectName: "groupNotificationsDialog"
        width: parent ? parent.width : 480
        spacing: 4
        SwitchTile {
            objectName: "groupNotificationsMuted"
            Layout.fillWidth: true
            title: dialog.t.muted
            switchedOn: dialog.controller.muted
            changeable: dialog.controller.editable
            onToggledTo: (value) => dialog.controller.setMuted(value)
        }
        SwitchTile {
            objectName: "groupMentionAlerts"
            Layout.fillWidth: true
            title: dialog.t.mentionAlerts
            switchedOn: dialog.controller.mentionAlerts
            changeable: dialog.controller.editable
            onToggledTo: (value) => dialog.controller.setMentionAlerts(value)
        }
        Label {
            objectName: "groupNotificationsFailure"
            visible: text.length > 0
            Layout.fillWidth: true
            text: dialog.controller.failure
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "groupNotificationsClose"
            text: dialog.t.close
            onClicked: dialog.close()
        }
    }
}
