// The owner's six-digit code: digits only, at most six, hidden as typed,
// without autocorrection or suggestions, on a number keyboard. The typed
// text goes to `changed`; what the field holds follows `code`.
import QtQuick
import Ulvoxen.Kit

OutlinedTextField {
    id: field
    property string code
    signal codeEdited(string code)
    maximumLength: 6
    text: code
    input.echoMode: TextInput.Password
    input.validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                      | Qt.ImhNoAutoUppercase | Qt.ImhHiddenText
    onCodeChanged: if (text !== code) text = code
    onEdited: field.codeEdited(text)
}
