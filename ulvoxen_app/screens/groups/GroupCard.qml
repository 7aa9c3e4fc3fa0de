// One joined or ignored group of the list: its name, the unread badge, the
// member count (or "Inactive group"), the preview and the time label.
// Tapping it opens the group's conversation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

AbstractButton {
    id: card
    objectName: "group-card-" + groupId
    property string groupId
    property string name
    property string detail
    property string preview
    property int unread: 0
    property string unreadLabel
    property string timeText
    signal open()
    implicitHeight: face.implicitHeight
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: [name, unreadLabel, detail, preview, timeText].filter(s => s.length > 0).join(", ")
    Accessible.onPressAction: card.open()
    onClicked: card.open()

    background: Item {}
    contentItem: Card {
        id: face
        color: card.pressed ? AppTheme.surfaceContainerHighest : AppTheme.surfaceContainerLow
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon { name: "groups"; color: AppTheme.onSurfaceVariant }
            NicknameText {
                Layout.fillWidth: true
                nickname: card.name
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.weight: Font.Medium
                color: AppTheme.onSurface
            }
            Rectangle {
                objectName: "group-unread-" + card.groupId
                visible: card.unread > 0
                radius: height / 2
                color: AppTheme.primary
                implicitHeight: Math.max(20, badge.implicitHeight + 4)
                implicitWidth: Math.max(implicitHeight, badge.implicitWidth + 12)
                Accessible.role: Accessible.StaticText
                Accessible.name: card.unreadLabel
                Label {
                    id: badge
                    anchors.centerIn: parent
                    text: String(card.unread)
                    color: AppTheme.onPrimary
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    Accessible.ignored: true
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: card.detail
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(13 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.ignored: true
        }
        Label {
            objectName: "group-preview-" + card.groupId
            Layout.fillWidth: true
            visible: card.preview.length > 0
            text: card.preview
            textFormat: Text.PlainText
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurface
            Accessible.ignored: true
        }
        Label {
            objectName: "group-time-" + card.groupId
            Layout.fillWidth: true
            visible: card.timeText.length > 0
            text: card.timeText
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}
