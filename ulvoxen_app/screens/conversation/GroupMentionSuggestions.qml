// The members to mention for the current "@" query: a card, no higher than
// the host allows, with one row per member (avatar, nickname, "Verified").
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

Rectangle {
    id: suggestions
    objectName: "group-mention-suggestions"
    required property MentionSuggestionsModel model
    property real maximumHeight: 240
    readonly property var palette: ["#1565c0", "#00796b", "#2e7d32", "#6a1b9a", "#616161"]
    color: AppTheme.surface
    radius: 12
    border.width: 1
    border.color: AppTheme.outlineVariant
    implicitWidth: 280
    implicitHeight: Math.min(suggestions.maximumHeight, list.contentHeight + 8)
    Accessible.role: Accessible.List
    Accessible.name: suggestions.model.listLabel

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 4
        clip: true
        model: suggestions.model.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "group-mention-" + modelData.member
            width: ListView.view.width
            implicitHeight: Math.max(48, content.implicitHeight + 12)
            Accessible.name: modelData.nickname + (modelData.verifiedText.length > 0 ? ", " + modelData.verifiedText : "")
            onClicked: suggestions.model.choose(modelData.member)
            contentItem: RowLayout {
                id: content
                spacing: 12
                SocialAvatar {
                    name: row.modelData.nickname
                    symbol: row.modelData.symbol
                    radiusSize: 16
                    background: suggestions.palette[row.modelData.colour]
                    foreground: "white"
                    Accessible.ignored: row.modelData.avatarLabel.length === 0
                    Accessible.name: row.modelData.avatarLabel
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    NicknameText { nickname: row.modelData.nickname; Layout.fillWidth: true }
                    Label {
                        visible: row.modelData.verifiedText.length > 0
                        text: row.modelData.verifiedText
                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                        color: AppTheme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
