// A pending group invitation: the group's name, who is invited, what
// joining shares, why joining is not permitted when it is not, and the
// Ignore and Join buttons. A gathering's Join opens its join screen (the
// controller decides); both buttons rest while the decision runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    objectName: "group-invitation-" + groupId
    property string groupId
    property string name
    property string invitees
    property string permissionNote
    property bool permitted: true
    property bool deciding: false
    property var texts: ({})
    signal join()
    signal ignore()

    NicknameText {
        Layout.fillWidth: true
        nickname: card.name
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
    }
    Label {
        Layout.fillWidth: true
        text: card.texts.invitees || ""
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        font.weight: Font.Medium
        color: AppTheme.onSurface
        Accessible.name: text
    }
    Label {
        objectName: "group-invitees-" + card.groupId
        Layout.fillWidth: true
        text: card.invitees
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        text: card.texts.consent || ""
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(13 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
    Label {
        objectName: "group-permission-" + card.groupId
        Layout.fillWidth: true
        visible: card.permissionNote.length > 0
        text: card.permissionNote
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(13 * AppTheme.textScale)
        color: AppTheme.error
        Accessible.name: text
    }
    Flow {
        Layout.fillWidth: true
        spacing: 12
        KitButton {
            objectName: "group-ignore-" + card.groupId
            variant: "text"
            text: card.texts.ignore || ""
            enabled: !card.deciding
            onClicked: card.ignore()
        }
        KitButton {
            objectName: "group-join-" + card.groupId
            text: card.texts.join || ""
            busy: card.deciding
            enabled: !card.deciding && card.permitted
            onClicked: card.join()
        }
    }
}
