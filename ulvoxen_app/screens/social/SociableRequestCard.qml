// A hello in the conversation list: the person's avatar and name over
// "Hello sent" or "Hello received". Only an incoming hello reacts: it shows
// a chevron, is announced as a button, and a tap opens it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    property string name
    property bool outgoing: false
    property string statusText
    signal opened()
    padding: 12
    Accessible.role: card.outgoing ? Accessible.StaticText : Accessible.Button
    Accessible.name: card.name + ", " + card.statusText
    Accessible.onPressAction: if (!card.outgoing) card.opened()

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        SocialAvatar {
            radiusSize: 20
            name: card.name
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            NicknameText {
                objectName: "sociableRequestName"
                Layout.fillWidth: true
                nickname: card.name
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurface
            }
            Label {
                objectName: "sociableRequestStatus"
                Layout.fillWidth: true
                text: card.statusText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.ignored: true
            }
        }
        Icon {
            visible: !card.outgoing
            name: "chevron_right"
            color: AppTheme.onSurfaceVariant
        }
    }
    MouseArea {
        objectName: "sociableRequestTap"
        parent: card
        anchors.fill: parent
        enabled: !card.outgoing
        visible: !card.outgoing
        cursorShape: Qt.PointingHandCursor
        onClicked: card.opened()
        Accessible.ignored: true
    }
}
