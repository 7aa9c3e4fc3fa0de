// A message's delivery state: a 14-unit icon and its label; read out as the
// label alone.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Conversation

Row {
    id: indicator
    objectName: "message-status"
    // A MessageStatus value.
    property int status: 0
    property bool shown: true
    property color color: AppTheme.onSurfaceVariant
    readonly property var view: ConversationViews.messageStatus(indicator.status)
    visible: shown
    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: shown ? view.label : ""

    Icon {
        anchors.verticalCenter: parent.verticalCenter
        name: indicator.view.icon
        size: 14
        color: indicator.color
    }
    Label {
        objectName: "message-status-label"
        anchors.verticalCenter: parent.verticalCenter
        text: indicator.view.label
        font.pixelSize: Math.round(11 * AppTheme.textScale)
        color: indicator.color
        Accessible.ignored: true
    }
}
