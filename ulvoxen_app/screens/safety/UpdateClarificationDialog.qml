// The author's clarification: one to five lines, the size error, Cancel and
// Send; Send closes with "send" and is enabled only while the text fits.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property UpdateClarificationController controller
    readonly property var t: controller.texts
    title: t.title

    ColumnLayout {
        objectName: "updateClarificationDialog"
        width: parent ? parent.width : 400
        spacing: 8
        OutlinedTextField {
            id: field
            objectName: "updateClarification"
            Layout.fillWidth: true
            label: dialog.t.label
            focus: true
            onTextChanged: dialog.controller.text = text
            Component.onCompleted: forceActiveFocus()
        }
        Label {
            objectName: "updateClarificationError"
            visible: dialog.controller.error.length > 0
            Layout.fillWidth: true
            text: dialog.controller.error
            wrapMode: Text.Wrap
            maximumLineCount: 8
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "updateClarificationCancel"
            variant: "text"
            text: dialog.t.cancel
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "updateClarificationSend"
            variant: "filled"
            text: dialog.t.send
            enabled: dialog.controller.canSend
            onClicked: {
                dialog.routeResult = "send"
                dialog.close()
            }
        }
    }
}
