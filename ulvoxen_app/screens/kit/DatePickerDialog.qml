// The date picker in its typed-input form: one field that reads a compact
// date in the locale's order and digits (the page's controller reads it),
// with the example as its hint and the reader's error under it.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

KitDialog {
    id: picker
    objectName: "datePicker"
    property string hint
    property string errorText
    property string initialText
    property string cancelText
    property string okText
    signal submitted(string text)
    signal edited()

    onOpened: {
        field.text = initialText
        field.input.forceActiveFocus()
    }

    ColumnLayout {
        width: parent.width
        OutlinedTextField {
            id: field
            objectName: "datePickerInput"
            Layout.fillWidth: true
            label: picker.title
            helperText: picker.hint
            errorText: picker.errorText
            leadingIcon: "calendar_today"
            inputMethodHints: Qt.ImhPreferNumbers
            onEdited: picker.edited()
            onAccepted: picker.submitted(field.text)
        }
    }
    footer: DialogActions {
        KitButton {
            objectName: "datePickerCancel"
            variant: "text"
            text: picker.cancelText
            onClicked: picker.close()
        }
        KitButton {
            objectName: "datePickerOk"
            variant: "text"
            text: picker.okText
            onClicked: picker.submitted(field.text)
        }
    }
}
