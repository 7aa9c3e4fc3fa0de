// The sheet in which a member writes a poll: the question, two to ten
// options, the multiple-answers switch, one notice line and the send button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

Page {
    id: form
    objectName: "group-poll-form"
    required property GroupPollFormModel model
    title: form.model.title
    Accessible.name: title

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: Math.min(560, parent.width)
                x: (parent.width - width) / 2
                spacing: 8
                Label {
                    text: form.model.title
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                TextField {
                    objectName: "group-poll-question"
                    Layout.fillWidth: true
                    placeholderText: form.model.questionLabel
                    Accessible.name: form.model.questionLabel
                    enabled: !form.model.sending
                    text: form.model.question
                    onTextEdited: form.model.question = text
                }
                Repeater {
                    model: form.model.optionIds
                    RowLayout {
                        id: optionRow
                        required property int index
                        required property var modelData
                        Layout.fillWidth: true
                        TextField {
                            objectName: "group-poll-option-" + optionRow.index
                            Layout.fillWidth: true
                            placeholderText: form.model.optionLabel(optionRow.index)
                            Accessible.name: form.model.optionLabel(optionRow.index)
                            enabled: !form.model.sending
                            text: form.model.optionText(optionRow.index)
                            onTextEdited: {
                                const kept = form.model.setOptionText(optionRow.index, text)
                                if (kept !== text) text = kept
                            }
                        }
                        KitIconButton {
                            objectName: "group-poll-remove-" + optionRow.index
                            visible: form.model.optionCount > 2
                            enabled: form.model.canRemove
                            label: form.model.removeLabel(optionRow.index)
                            iconName: "remove_circle_outline"
                            onClicked: form.model.removeOption(optionRow.index)
                        }
                    }
                }
                KitButton {
                    objectName: "group-poll-add"
                    visible: form.model.optionCount < 10
                    enabled: form.model.canAdd
                    variant: "text"
                    iconName: "add"
                    text: form.model.addLabel
                    onClicked: form.model.addOption()
                }
                SwitchTile {
                    objectName: "group-poll-multiple"
                    Layout.fillWidth: true
                    title: form.model.multipleLabel
                    switchedOn: form.model.multiple
                    changeable: !form.model.sending
                    onToggledTo: function(value) { form.model.multiple = value }
                }
                Label {
                    id: noticeLine
                    objectName: "group-poll-notice"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: form.model.notice
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                    LiveRegion { target: noticeLine; text: noticeLine.text }
                }
            }
        }
        KitButton {
            objectName: "group-poll-send"
            Layout.alignment: Qt.AlignHCenter
            variant: "filled"
            text: form.model.sendLabel
            enabled: form.model.sendEnabled
            onClicked: form.model.submit()
        }
    }
}
