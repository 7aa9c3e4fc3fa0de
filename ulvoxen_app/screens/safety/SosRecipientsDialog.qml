// The SOS recipient picker: the people nearby with the public notice, the
// private notice, then one tickable row per contact and group the SOS
// sender offers. Continue closes with "continue"; what is ticked and
// whether Continue is enabled are SosRecipientsController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property SosRecipientsController controller
    readonly property var t: controller.texts
    title: t.title

    ScrollView {
        objectName: "sosRecipientsDialog"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.5 : 440)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 4
            ListTile {
                objectName: "sosRecipientNearby"
                Layout.fillWidth: true
                title: dialog.t.nearby
                subtitle: dialog.t.publicNotice
                checkable: true
                checked: dialog.controller.nearby
                Accessible.role: Accessible.CheckBox
                Accessible.name: title
                Accessible.description: subtitle
                onClicked: {
                    checked = Qt.binding(() => dialog.controller.nearby)
                    dialog.controller.setNearby(!dialog.controller.nearby)
                }
                trailingWidth: KitLayout.trailingControl
                trailing: CheckBox {
                    checked: dialog.controller.nearby
                    focusPolicy: Qt.NoFocus
                    Accessible.ignored: true
                    onToggled: {
                        checked = Qt.binding(() => dialog.controller.nearby)
                        dialog.controller.setNearby(!dialog.controller.nearby)
                    }
                }
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: dialog.t.contacts
                font.bold: true
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                text: dialog.t.privateNotice
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            Repeater {
                model: dialog.controller.rows
                ListTile {
                    required property var modelData
                    objectName: "sosRecipient-" + modelData.key
                    Layout.fillWidth: true
                    title: modelData.title
                    leadingIcon: modelData.group ? "groups" : "person"
                    checkable: true
                    checked: modelData.checked
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: title
                    onClicked: {
                        checked = Qt.binding(() => modelData.checked)
                        dialog.controller.toggle(modelData.key)
                    }
                    trailingWidth: KitLayout.trailingControl
                    trailing: CheckBox {
                        checked: modelData.checked
                        focusPolicy: Qt.NoFocus
                        Accessible.ignored: true
                        onToggled: {
                            checked = Qt.binding(() => modelData.checked)
                            dialog.controller.toggle(modelData.key)
                        }
                    }
                }
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "sosRecipientsCancel"
            variant: "text"
            text: dialog.t.cancel
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "sosRecipientsContinue"
            variant: "filled"
            text: dialog.t["continue"]
            enabled: dialog.controller.canContinue
            onClicked: {
                dialog.routeResult = "continue"
                dialog.close()
            }
        }
    }
}
