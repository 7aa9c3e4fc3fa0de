// The information dialog of a message: one line per fact, scrolling, and
// the close button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    objectName: "message-info-dialog"
    property var lines: []
    property string closeText

    ColumnLayout {
        objectName: "message-info-lines"
        width: parent ? parent.width : 0
        spacing: 8
        Repeater {
            model: dialog.lines
            delegate: Label {
                required property var modelData
                Layout.fillWidth: true
                text: modelData
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    footer: DialogActions {
        KitButton {
            objectName: "message-info-close"
            variant: "text"
            text: dialog.closeText
            onClicked: dialog.close()
        }
    }
}
