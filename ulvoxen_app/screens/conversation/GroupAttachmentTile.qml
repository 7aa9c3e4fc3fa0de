// The attachment of a group post inside its bubble: icon, title, size and
// one status line, a progress bar while the file arrives, and a tap that
// saves the complete file.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

AbstractButton {
    id: tile
    objectName: "group-attachment-tile"
    required property GroupAttachmentTileModel model
    property color foreground: AppTheme.onSurface
    implicitWidth: 280
    implicitHeight: Math.max(56, content.implicitHeight + 16)
    enabled: tile.model.canSave
    Accessible.role: Accessible.Button
    Accessible.name: tile.model.title + ", " + tile.model.sizeText + ", " + tile.model.statusText
    onClicked: tile.model.tap()
    background: Rectangle {
        radius: 12
        color: Qt.rgba(tile.foreground.r, tile.foreground.g, tile.foreground.b, tile.down ? 0.12 : 0.06)
    }
    contentItem: RowLayout {
        id: content
        spacing: 12
        Icon {
            name: tile.model.voice ? "mic_none" : "insert_drive_file"
            color: tile.foreground
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "group-attachment-title"
                Layout.fillWidth: true
                text: tile.model.title
                font.weight: 600
                maximumLineCount: 3
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: tile.foreground
                ToolTip.visible: hoverArea.hovered
                ToolTip.text: tile.model.fileName
                Accessible.ignored: true
                HoverHandler { id: hoverArea }
            }
            Label {
                objectName: "group-attachment-size"
                text: tile.model.sizeText
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: tile.foreground
                Accessible.ignored: true
            }
            Label {
                objectName: "group-attachment-status"
                text: tile.model.statusText
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: tile.foreground
                Accessible.ignored: true
            }
            Rectangle {
                objectName: "group-attachment-progress"
                visible: tile.model.showsProgress
                Layout.topMargin: 8
                Layout.fillWidth: true
                height: 4
                radius: 2
                color: Qt.rgba(tile.foreground.r, tile.foreground.g, tile.foreground.b, 0.15)
                Accessible.role: Accessible.ProgressBar
                Accessible.name: tile.model.progressLabel
                Rectangle {
                    width: parent.width * tile.model.progress
                    height: parent.height
                    radius: 2
                    color: tile.foreground
                }
            }
        }
    }
}
