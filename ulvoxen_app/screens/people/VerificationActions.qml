// The two answers of the verification page: side by side ("Codes differ"
// first, "Codes match" at the end) or stacked (match above differ).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

GridLayout {
    id: answers
    objectName: sideBySide ? "verificationSideBySide" : "verificationStacked"
    required property QtObject controller
    required property Item card
    property bool sideBySide: false
    columns: sideBySide ? 2 : 1
    columnSpacing: 8
    rowSpacing: 8
    KitButton {
        objectName: "verification-differ-first"
        visible: answers.sideBySide
        variant: "text"
        text: answers.controller.differLabel
        enabled: !answers.controller.busy
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.minimumHeight: 56
        onClicked: answers.card.controller.run("mismatch")
    }
    KitButton {
        objectName: "verification-match"
        variant: "filled"
        text: answers.controller.matchLabel
        enabled: !answers.controller.busy
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.minimumHeight: 56
        onClicked: answers.controller.confirm()
    }
    KitButton {
        objectName: "verification-differ"
        visible: !answers.sideBySide
        variant: "text"
        text: answers.controller.differLabel
        enabled: !answers.controller.busy
        Layout.fillWidth: true
        Layout.minimumHeight: 56
        onClicked: answers.card.controller.run("mismatch")
    }
}
