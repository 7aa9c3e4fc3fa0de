// A modal notice with a title, a text and one button that closes it, pushed
// as a dialog route (the Bluetooth explanation is one); a tap outside never
// closes it. Escape does what its one button does, so the keyboard closes
// it whether or not it is dismissible.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

KitDialog {
    id: notice
    objectName: "noticeDialog"
    property string text
    property string button: "OK"
    dismissible: false
    closePolicy: Popup.CloseOnEscape

    ColumnLayout {
        width: parent.width
        Label {
            objectName: "noticeText"
            Layout.fillWidth: true
            Accessible.role: Accessible.AlertMessage
            Accessible.name: notice.title.length > 0 ? notice.title + ": " + notice.text : notice.text
            text: notice.text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.onSurfaceVariant
        }
    }

    footer: Item {
        implicitHeight: close.implicitHeight + 24
        KitButton {
            id: close
            objectName: "noticeClose"
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            variant: "text"
            text: notice.button
            onClicked: notice.close()
        }
    }
}
