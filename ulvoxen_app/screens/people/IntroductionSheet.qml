// The introduction sheet: whom to introduce to the contact of the open
// conversation, an optional note and the send button. The rows, texts and
// whether sending is possible come from IntroductionSheetController; it
// closes with true once the introduction was sent.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

BottomSheet {
    id: sheet
    objectName: "introductionSheet"
    required property QtObject controller
    property var routeResult
    readonly property var t: controller.texts

    Connections {
        target: sheet.controller
        function onSent() {
            sheet.routeResult = true
            sheet.close()
        }
    }

    contentItem: Flickable {
        id: scroll
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight + Qt.inputMethod.keyboardRectangle.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: sheet.t.heading
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                KitIconButton {
                    objectName: "introductionClose"
                    label: sheet.t.close
                    iconName: "close"
                    onClicked: sheet.close()
                }
            }
            Label {
                objectName: "introductionNoChoices"
                visible: sheet.controller.empty
                Layout.fillWidth: true
                text: sheet.t.unavailable
                wrapMode: Text.Wrap
            }
            Repeater {
                model: sheet.controller.choices
                RadioButton {
                    required property var modelData
                    objectName: "introduction-choice-" + modelData.id
                    Layout.fillWidth: true
                    Layout.minimumHeight: 48
                    text: modelData.name
                    checked: modelData.selected
                    enabled: !sheet.controller.sending
                    onClicked: sheet.controller.select(modelData.id)
                    Accessible.name: text
                }
            }
            Label {
                objectName: "introductionConfirm"
                visible: sheet.controller.selectionShown
                Layout.fillWidth: true
                text: sheet.controller.confirmText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            OutlinedTextField {
                id: note
                objectName: "introductionNote"
                visible: sheet.controller.selectionShown
                Layout.fillWidth: true
                label: sheet.t.noteLabel
                maximumLength: 8164
                enabled: !sheet.controller.sending
                errorText: sheet.controller.noteError
                text: sheet.controller.note
                onTextChanged: sheet.controller.note = text
            }
            Label {
                objectName: "introductionUnavailable"
                visible: sheet.controller.selectionShown && sheet.controller.unavailable
                Layout.fillWidth: true
                text: sheet.t.unavailable
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "send-introduction"
                visible: sheet.controller.selectionShown
                Layout.alignment: Qt.AlignRight
                text: sheet.controller.sendLabel
                enabled: sheet.controller.canSend
                onClicked: sheet.controller.send()
            }
        }
    }
}
