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
        Layout.fillWidth: true
        spacing: 6
        // Beside the heading's first line: centred on the heading, the
        // symbol followed the height the heading had while it was still
        // being wrapped at no width, and was drawn over the lines below.
        Icon {
            objectName: "author-update-symbol"
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            Layout.alignment: Qt.AlignTop
            name: update.view.icon
            size: 16
            color: update.tint
        }
        Label {
            objectName: "author-update-heading"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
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
