// Who the quick message goes to: one row per contact or group, a tap closes
// the dialog with that row's index; Cancel or a dismissal closes it without
// one. Without any recipient it says how to get one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    required property var rows
    required property var texts
    title: texts.title

    ScrollView {
        objectName: "expressRecipientDialog"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.5 : 440)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 4
            Label {
                objectName: "expressRecipientEmpty"
                visible: dialog.rows.length === 0
                Layout.fillWidth: true
                text: dialog.texts.empty
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: dialog.rows
                ListTile {
                    required property var modelData
                    required property int index
                    objectName: "expressRecipient-" + index
                    Layout.fillWidth: true
                    leadingIcon: modelData.group ? "groups" : "person"
                    title: modelData.name
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.name
                    onClicked: {
                        dialog.routeResult = index
                        dialog.close()
                    }
                }
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "expressRecipientCancel"
            variant: "text"
            text: dialog.texts.cancel
            onClicked: dialog.close()
        }
    }
}
