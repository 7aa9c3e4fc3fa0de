// The row of reactions under a message: one symbol per reaction, each read
// out by its label, and "Sending reaction" while the user's own is pending.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Conversation

Item {
    id: reactions
    objectName: "message-reactions"
    // PrivateReactionChoice values, in the order to show.
    property var choices: []
    property bool pending: false
    property color textColor: AppTheme.onSurface
    readonly property bool empty: reactions.choices.length === 0 && !reactions.pending
    implicitWidth: empty ? 0 : flow.implicitWidth
    implicitHeight: empty ? 0 : flow.implicitHeight + 8
    visible: !empty

    Flow {
        id: flow
        y: 8
        width: parent.width
        spacing: 8
        Repeater {
            model: reactions.choices
            Label {
                required property var modelData
                readonly property var view: ConversationViews.reaction(modelData)
                objectName: "message-reaction-" + view.name
                text: view.symbol
                font.family: ConversationViews.emojiFamily()
                font.pixelSize: Math.round(18 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: view.label
            }
        }
        Label {
            id: pendingLine
            objectName: "message-reaction-pending"
            visible: reactions.pending
            text: ConversationViews.reactionPending()
            font.pixelSize: Math.round(11 * AppTheme.textScale)
            color: reactions.textColor
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            LiveRegion {
                target: pendingLine
                text: reactions.pending ? pendingLine.text : ""
            }
        }
    }
}
