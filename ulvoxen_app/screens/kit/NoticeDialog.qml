// A modal notice with a title, a text and one button that closes it, pushed
// as a dialog route; the button closes it.
import QtQuick
import QtQuick.Controls

Dialog {
    id: notice

    property string text
    property string button: "OK"

    modal: true
    anchors.centerIn: parent
    closePolicy: Popup.NoAutoClose

    Label {
        Accessible.role: Accessible.AlertMessage
        Accessible.name: notice.title.length > 0 ? notice.title + ": " + notice.text : notice.text
        text: notice.text
        wrapMode: Text.Wrap
        width: Math.min(implicitWidth, 320)
    }

    footer: DialogButtonBox {
        Button {
            text: notice.button
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        onAccepted: notice.close()
    }
}
