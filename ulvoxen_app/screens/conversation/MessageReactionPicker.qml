// The six reactions of a message's context sheet. Each press reports its
// choice, also the current one: the host decides that it removes it.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Conversation

Item {
    id: picker
    objectName: "message-reaction-picker"
    // The current PrivateReactionChoice, or -1.
    property int current: -1
    signal chosen(int choice)
    implicitHeight: flow.implicitHeight
    implicitWidth: flow.implicitWidth + 16

    Flow {
        id: flow
        x: 8
        width: parent.width - 16
        spacing: 0
        // Centred: the row's own width inside the available one.
        leftPadding: Math.max(0, (width - Math.min(width, 6 * 52)) / 2)
        Repeater {
            model: ConversationViews.reactions()
            AbstractButton {
                id: choice
                required property var modelData
                readonly property bool selected: modelData.choice === picker.current
                objectName: modelData.key
                implicitWidth: 52
                implicitHeight: 52
                checkable: false
                Accessible.role: Accessible.Button
                Accessible.name: ConversationViews.reactionTooltip(modelData.choice, picker.current)
                Accessible.checkable: true
                Accessible.checked: selected
                ToolTip.visible: hovered
                ToolTip.text: Accessible.name
                onClicked: picker.chosen(modelData.choice)
                background: Rectangle {
                    radius: width / 2
                    color: choice.selected ? AppTheme.surfaceContainerHighest : "transparent"
                    border.width: choice.selected ? 2 : 0
                    border.color: AppTheme.primary
                }
                contentItem: Label {
                    text: choice.modelData.symbol
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: ConversationViews.emojiFamily()
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    Accessible.ignored: true
                }
            }
        }
    }
}
