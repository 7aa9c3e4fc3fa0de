// A plain row of the group conversation: the author, the quoted preview,
// the text, the reactions and the delivery line, with Reply and a reaction
// button while the controller allows them. The message bubble takes its
// place; it reads the same roles.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Groups

Item {
    id: row
    required property int index
    required property string messageId
    required property var record
    required property bool mine
    required property string text
    required property string author
    required property bool quotable
    required property bool hasQuote
    required property string quoteText
    required property bool reactable
    required property var reactions
    required property int reaction
    required property bool reactionPending
    readonly property GroupChatController controller: ListView.view ? ListView.view.controller : null
    objectName: "group-message-" + messageId
    width: ListView.view ? ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin : 320
    implicitHeight: bubble.implicitHeight

    Rectangle {
        id: bubble
        anchors.right: row.mine ? parent.right : undefined
        anchors.left: row.mine ? undefined : parent.left
        width: Math.min(row.width * 0.85, 560)
        implicitHeight: content.implicitHeight + 16
        radius: 12
        color: row.mine ? AppTheme.primary : AppTheme.surface
        border.width: 1
        border.color: AppTheme.outlineVariant
        readonly property color foreground: row.mine ? AppTheme.onPrimary : AppTheme.onSurface

        ColumnLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 8
            spacing: 4
            QuotedMessage {
                objectName: "group-message-quote-" + row.messageId
                visible: row.hasQuote
                Layout.fillWidth: true
                text: row.quoteText.length > 0 ? row.quoteText : undefined
            }
            Label {
                objectName: "group-message-author-" + row.messageId
                visible: !row.mine && row.author.length > 0
                text: row.author
                color: AppTheme.primary
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                font.bold: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "group-message-text-" + row.messageId
                Layout.fillWidth: true
                text: row.text
                wrapMode: Text.Wrap
                color: bubble.foreground
                font.pixelSize: Math.round(15 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            MessageReactions {
                objectName: "group-message-reactions-" + row.messageId
                Layout.fillWidth: true
                choices: row.reactions
                pending: row.reactionPending
                textColor: bubble.foreground
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "group-message-status-" + row.messageId
                    Layout.fillWidth: true
                    // Wraps rather than run under the buttons at large text.
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignVCenter
                    wrapMode: Text.Wrap
                    text: row.controller ? row.controller.footer(row.record, row.mine) : ""
                    color: bubble.foreground
                    opacity: 0.8
                    font.pixelSize: Math.round(11 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitIconButton {
                    objectName: "group-message-reply-" + row.messageId
                    visible: row.quotable
                    iconName: "reply"
                    label: row.controller ? row.controller.texts.reply : ""
                    color: bubble.foreground
                    onClicked: row.controller.chooseQuote(row.messageId)
                }
                KitIconButton {
                    objectName: "group-message-react-" + row.messageId
                    visible: row.reactable
                    iconName: "favorite"
                    label: row.controller ? row.controller.texts.react : ""
                    color: bubble.foreground
                    onClicked: row.controller.react(row.messageId, 1)
                }
            }
        }
    }
}
