// The "I'm safe" group choice: the hint, one tickable row per private group
// the user may choose (its name and joined members), and the cancel and
// submit buttons; submitting closes with "submit". What is ticked and
// whether the submit button is enabled are SafetyGroupsController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property SafetyGroupsController controller
    readonly property var t: controller.texts
    title: t.title

    ScrollView {
        objectName: "safetyGroupsDialog"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.5 : 420)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 4
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "safetyChooseHint"
                Layout.fillWidth: true
                text: dialog.t.hint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            Repeater {
                model: dialog.controller.rows
                ListTile {
                    required property var modelData
                    objectName: "safetyGroup-" + modelData.id
                    Layout.fillWidth: true
                    title: modelData.title
                    subtitle: modelData.subtitle
                    LayoutMirroring.enabled: modelData.rightToLeft
                    LayoutMirroring.childrenInherit: true
                    checkable: true
                    checked: modelData.checked
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: title
                    Accessible.description: subtitle
                    onClicked: {
                        checked = Qt.binding(() => modelData.checked)
                        dialog.controller.toggle(modelData.id)
                    }
                    trailingWidth: KitLayout.trailingControl
                    trailing: CheckBox {
                        checked: modelData.checked
                        focusPolicy: Qt.NoFocus
                        Accessible.ignored: true
                        onToggled: {
                            checked = Qt.binding(() => modelData.checked)
                            dialog.controller.toggle(modelData.id)
                        }
                    }
                }
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "safetyGroupsCancel"
            variant: "text"
            text: dialog.t.cancel
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "safetyGroupsSubmit"
            variant: "filled"
            text: dialog.t.submit
            enabled: dialog.controller.canSubmit
            onClicked: {
                dialog.routeResult = "submit"
                dialog.close()
            }
        }
    }
}
