// The pinned gathering announcement above the messages: a pin, the title
// "Announcement" and, where there is room, the text in one line. A tap
// scrolls the list to the announcement's message. GroupChatAnnouncements
// decides what shows.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

Rectangle {
    id: banner
    required property GroupChatAnnouncements announcements
    // A tonal surface: the kit's theme has no secondary roles.
    color: Qt.tint(AppTheme.surfaceContainerHigh, Qt.alpha(AppTheme.primary, 0.16))
    implicitHeight: row.implicitHeight
    clip: true
    // Changes of the text or the text size animate.
    Behavior on color { ColorAnimation { duration: 200 } }
    Behavior on implicitHeight { NumberAnimation { duration: 200 } }

    AbstractButton {
        id: row
        objectName: "gathering-announcement-banner"
        width: parent.width
        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        implicitHeight: Math.max(56, line.implicitHeight + topPadding + bottomPadding)
        Accessible.role: Accessible.Button
        Accessible.name: banner.announcements.bannerText.length > 0
                         ? banner.announcements.title + ", " + banner.announcements.bannerText
                         : banner.announcements.title
        Accessible.onPressAction: row.clicked()
        onClicked: banner.announcements.locate()
        background: Rectangle {
            color: AppTheme.onSurface
            opacity: row.pressed ? 0.12 : row.hovered ? 0.06 : 0
        }
        contentItem: RowLayout {
            id: line
            spacing: 16
            Icon {
                name: "push_pin"
                color: AppTheme.onSurfaceVariant
                Layout.alignment: Qt.AlignVCenter
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "gathering-announcement-title"
                    Layout.fillWidth: true
                    text: banner.announcements.title
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
                Text {
                    objectName: "gathering-announcement-text"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: banner.announcements.bannerText
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    Accessible.ignored: true
                }
            }
        }
    }
}
