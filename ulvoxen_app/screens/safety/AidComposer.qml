// The mutual-aid composer: the kind (a need or an offer), the category with
// its own list, the quick messages of a need, the text, the public notice
// and Send and Cancel. A tap outside does not close it; while it sends,
// neither do Escape nor Cancel. Every rule is AidComposerController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property AidComposerController controller
    readonly property var t: controller.texts
    title: t.title
    dismissible: !controller.sending

    Connections {
        target: dialog.controller
        function onDone() { dialog.close() }
    }

    ColumnLayout {
        objectName: "aid-composer-content"
        width: parent ? parent.width : 480
        spacing: 4

        Repeater {
            model: [true, false]
            ListTile {
                required property bool modelData
                objectName: modelData ? "aid-need" : "aid-offer"
                Layout.fillWidth: true
                enabled: !dialog.controller.sending
                leadingIcon: (modelData === dialog.controller.need) ? "radio_button_checked" : "radio_button_unchecked"
                title: modelData ? dialog.t.need : dialog.t.offer
                Accessible.role: Accessible.RadioButton
                Accessible.name: title
                Accessible.checkable: true
                Accessible.checked: modelData === dialog.controller.need
                onClicked: dialog.controller.chooseType(modelData)
            }
        }
        ListTile {
            objectName: "aid-category"
            Layout.fillWidth: true
            enabled: !dialog.controller.sending
            title: dialog.t.category
            subtitle: dialog.controller.categoryLabel
            Accessible.role: Accessible.Button
            Accessible.name: title
            Accessible.description: subtitle
            trailing: Icon { name: "expand_more" }
            onClicked: {
                dialog.forceActiveFocus()
                categories.open()
            }
        }
        ExpansionTile {
            objectName: "aid-quick-messages"
            visible: dialog.controller.need
            Layout.fillWidth: true
            title: dialog.t.quick
            Repeater {
                model: dialog.controller.quickMessages
                ListTile {
                    required property var modelData
                    objectName: "aid-quick-" + modelData.code
                    Layout.fillWidth: true
                    enabled: !dialog.controller.sending
                    title: modelData.label
                    Accessible.role: Accessible.Button
                    Accessible.name: title
                    onClicked: dialog.controller.chooseQuickMessage(modelData.code)
                }
            }
        }
        OutlinedTextField {
            id: details
            objectName: "aid-details"
            Layout.fillWidth: true
            enabled: !dialog.controller.sending
            label: dialog.t.details
            errorText: dialog.controller.fieldError
            text: dialog.controller.text
            inputMethodHints: Qt.ImhNone
            onTextChanged: if (text !== dialog.controller.text) dialog.controller.edit(text)
        }
        Label {
            objectName: "aid-details-hint"
            visible: dialog.controller.blank
            Layout.fillWidth: true
            text: dialog.t.details
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
        }
        Label {
            Layout.fillWidth: true
            text: dialog.t.visible
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
        }
        ExpansionTile {
            objectName: "aid-public-details"
            Layout.fillWidth: true
            title: dialog.t.learnMore
            Label {
                Layout.fillWidth: true
                text: dialog.t.intro
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
        }
        Label {
            objectName: "aid-error"
            visible: dialog.controller.error.length > 0
            Layout.fillWidth: true
            text: dialog.controller.error
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "aid-cancel"
            variant: "text"
            text: dialog.t.cancel
            enabled: !dialog.controller.sending
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "aid-publish"
            variant: "filled"
            text: dialog.controller.sending ? dialog.t.sendingLabel : dialog.t.send
            enabled: dialog.controller.canSend
            onClicked: dialog.controller.send()
        }
    }

    // The category list: a row closes it with its category; Cancel and
    // dismissing it choose nothing.
    KitDialog {
        id: categories
        title: dialog.t.category
        parent: Overlay.overlay
        ScrollView {
            width: parent ? parent.width : 400
            implicitHeight: Math.min(categoryColumn.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 420)
            contentWidth: availableWidth
        ColumnLayout {
            id: categoryColumn
            objectName: "aid-category-list"
            width: parent.width
            spacing: 0
            Repeater {
                model: dialog.controller.categories
                ListTile {
                    required property var modelData
                    objectName: "aid-category-" + modelData.code
                    Layout.fillWidth: true
                    leadingIcon: modelData.icon
                    title: modelData.label
                    Accessible.role: Accessible.Button
                    Accessible.name: title
                    trailingWidth: KitLayout.trailingControl
                    trailing: Icon {
                        name: "check"
                        visible: modelData.code === dialog.controller.category
                    }
                    onClicked: {
                        categories.close()
                        dialog.controller.chooseCategory(modelData.code)
                    }
                }
            }
        }
        }
        footer: DialogActions {
            KitButton {
                objectName: "aid-category-cancel"
                variant: "text"
                text: dialog.t.cancel
                onClicked: categories.close()
            }
        }
    }
}
