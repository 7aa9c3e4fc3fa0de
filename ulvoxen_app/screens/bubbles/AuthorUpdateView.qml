// One author update under an SOS: the symbol and "Author's update · time",
// the clarification or the ending status in the reader's language, and for
// an ending update with a text the author's original words, folded.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: update
    objectName: "author-update"
    property int status: 0
    property var at: 0
    property var text: undefined
    property color tint: AppTheme.onSurface
    readonly property var view: BubbleViews.authorUpdate(status, at, text)
    spacing: 4

    RowLayout {
        spacing: 6
        Icon {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            name: update.view.icon
            size: 16
            color: update.tint
        }
        Label {
            Layout.fillWidth: true
            text: update.view.heading
            font.bold: true
            color: update.tint
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Label {
        objectName: "author-update-body"
        Layout.fillWidth: true
        visible: text.length > 0
        text: update.view.body
        color: update.tint
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ExpansionTile {
        objectName: "author-update-original"
        Layout.fillWidth: true
        visible: update.view.original.length > 0
        title: update.view.originalTitle
        TextEdit {
            width: parent ? parent.width : 0
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            text: update.view.original
            color: update.tint
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
