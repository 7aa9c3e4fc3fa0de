// One row of the conversation list: a person (avatar, presence, name, the
// last message or the status, its time and the unread badge) or a group. It
// reads its row's roles; a tap anywhere runs the list's opening.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

ItemDelegate {
    id: card
    required property var model
    property bool conversationMode: true
    signal tapped()
    objectName: card.model.key
    implicitHeight: Math.max(72, content.implicitHeight + 16)
    Accessible.name: card.model.name + ", " + (card.model.preview.length > 0 ? card.model.preview : card.model.statusText)
        + (card.model.unreadCount > 0 ? ", " + card.model.unreadCount : "")
    onClicked: card.tapped()
    background: Rectangle {
        color: card.down ? AppTheme.surfaceContainerHighest : AppTheme.pageBackground
        Rectangle {
            anchors.bottom: parent.bottom
            x: 72
            width: parent.width - 72 - 16
            height: 1
            color: AppTheme.outlineVariant
        }
    }

    contentItem: RowLayout {
        id: content
        spacing: 16
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: AppTheme.surfaceContainerHigh
            Icon {
                anchors.centerIn: parent
                name: card.model.isGroup ? "groups" : "person"
                color: AppTheme.onSurfaceVariant
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 6
                Rectangle {
                    visible: !card.model.isGroup
                    width: 10
                    height: 10
                    radius: 5
                    color: card.model.online ? AppTheme.success : card.model.nearby ? AppTheme.warning : AppTheme.outline
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: card.model.name
                    elide: Text.ElideRight
                    font.bold: true
                    font.pixelSize: Math.round((card.conversationMode ? 16 : 20) * AppTheme.textScale)
                    color: AppTheme.onSurface
                }
            }
            Label {
                Layout.fillWidth: true
                text: card.model.preview.length > 0 && card.conversationMode ? card.model.preview : card.model.statusText
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
        }
        ColumnLayout {
            spacing: 4
            Label {
                visible: card.model.timeText.length > 0
                text: card.model.timeText
                font.pixelSize: Math.round(11 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Rectangle {
                visible: card.model.unreadCount > 0
                Layout.alignment: Qt.AlignRight
                width: Math.max(20, badge.implicitWidth + 10)
                height: 20
                radius: 10
                color: AppTheme.primary
                Label {
                    id: badge
                    anchors.centerIn: parent
                    text: String(card.model.unreadCount)
                    color: AppTheme.onPrimary
                    font.pixelSize: 12
                }
            }
        }
    }
}
