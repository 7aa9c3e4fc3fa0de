// The confirmation of a recording action (recordingActionDialog): the
// message, then the action's filled button and Cancel, both at least 48 by
// 48, in a scrolling column whose scroll bar always shows. The action
// closes it with true; Cancel, Escape or a tap outside with false.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    objectName: "recordingActionDialog"
    property string actionLabel
    property string message
    property string cancelLabel
    property string semanticLabel
    routeResult: false
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    ScrollView {
        id: body
        objectName: "recordingActionBody"
        width: parent.width
        implicitHeight: Math.min(column.implicitHeight, 400)
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        // The dialog's name as a screen reader hears it.
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.semanticLabel
        ColumnLayout {
            id: column
            width: body.availableWidth
            spacing: 12
            Label {
                objectName: "recordingActionMessage"
                Layout.fillWidth: true
                text: dialog.message
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "recordingActionConfirm"
                Layout.alignment: Qt.AlignHCenter
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                text: dialog.actionLabel
                onClicked: {
                    dialog.routeResult = true
                    dialog.close()
                }
            }
            KitButton {
                objectName: "recordingActionCancel"
                Layout.alignment: Qt.AlignHCenter
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                variant: "text"
                text: dialog.cancelLabel
                onClicked: {
                    dialog.routeResult = false
                    dialog.close()
                }
            }
        }
    }
}
