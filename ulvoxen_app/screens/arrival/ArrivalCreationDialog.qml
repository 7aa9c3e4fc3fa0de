// Starting a trip: whom to notify, how long until arrival (a chip, or the
// minutes typed under "Other"), an optional note, then the review. The
// rules (the duration, the note's room in the message, what is enabled)
// are ArrivalCreationController's; it asks the dialog to close once the
// check-in is created.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Arrival

KitDialog {
    id: dialog
    required property ArrivalCreationController controller
    readonly property var t: controller.texts
    title: t.title
    // While the check-in is being created the dialog stays.
    dismissible: !controller.sending

    Connections {
        target: dialog.controller
        function onCloseRequested() {
            dialog.routeResult = "created"
            dialog.close()
        }
    }

    component BodyText: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    component Heading: Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    ScrollView {
        objectName: "arrivalCreation"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 480)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 6
            BodyText { text: dialog.t.intro; color: AppTheme.onSurfaceVariant }
            Heading { text: dialog.t.recipients }
            BodyText {
                objectName: "arrivalNoTargets"
                visible: dialog.controller.noTargets.length > 0
                text: dialog.controller.noTargets
            }
            Repeater {
                model: dialog.controller.targets
                ListTile {
                    required property var modelData
                    objectName: "arrivalTarget-" + modelData.key
                    Layout.fillWidth: true
                    title: modelData.name
                    leadingIcon: modelData.icon
                    enabled: !dialog.controller.sending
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
                        enabled: !dialog.controller.sending
                        focusPolicy: Qt.NoFocus
                        Accessible.ignored: true
                        onToggled: {
                            checked = Qt.binding(() => modelData.checked)
                            dialog.controller.toggle(modelData.key)
                        }
                    }
                }
            }
            BodyText {
                objectName: "arrivalChooseRecipient"
                visible: dialog.controller.chooseRecipient
                text: dialog.t.chooseRecipient
                color: AppTheme.onSurfaceVariant
            }
            Heading { text: dialog.t.duration }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: dialog.controller.chips
                    Chip {
                        required property var modelData
                        objectName: "arrivalChip-" + (modelData.minutes < 0 ? "other" : modelData.minutes)
                        text: modelData.label
                        selected: modelData.selected
                        enabled: !dialog.controller.sending
                        onClicked: dialog.controller.choose(modelData.minutes)
                    }
                }
            }
            OutlinedTextField {
                objectName: "arrival-duration"
                Layout.fillWidth: true
                visible: dialog.controller.custom
                label: dialog.t.customMinutes
                text: dialog.controller.durationText
                enabled: !dialog.controller.sending
                inputMethodHints: Qt.ImhDigitsOnly
                errorText: dialog.controller.durationError
                onTextChanged: dialog.controller.setDurationText(text)
            }
            OutlinedTextField {
                objectName: "arrival-note"
                Layout.fillWidth: true
                label: dialog.t.noteHint
                text: dialog.controller.noteText
                enabled: !dialog.controller.sending
                inputMethodHints: Qt.ImhNone
                errorText: dialog.controller.noteError
                onTextChanged: dialog.controller.setNoteText(text)
            }
            Label {
                objectName: "arrivalCreationError"
                Layout.fillWidth: true
                visible: dialog.controller.error.length > 0
                text: dialog.controller.error
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "arrivalCreationCancel"
            variant: "text"
            text: dialog.t.cancel
            enabled: !dialog.controller.sending
            Accessible.name: text
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "arrivalCreationStart"
            variant: "filled"
            text: dialog.t.start
            enabled: dialog.controller.startEnabled
            busy: dialog.controller.sending
            Accessible.name: text
            onClicked: dialog.controller.start()
        }
    }
}
