// A poll inside a group post: the question, "Results at closing" once
// closed, and per option a row that votes and a button with its count.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

ColumnLayout {
    id: card
    objectName: "group-poll-card"
    required property GroupPollCardModel model
    property color foreground: AppTheme.onSurface
    spacing: 4

    Label {
        objectName: "group-poll-card-question"
        Layout.fillWidth: true
        text: card.model.question
        wrapMode: Text.Wrap
        font.bold: true
        color: card.foreground
        horizontalAlignment: card.model.questionRightToLeft ? Text.AlignRight : Text.AlignLeft
        LayoutMirroring.enabled: card.model.questionRightToLeft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        objectName: "group-poll-card-closed"
        visible: card.model.closed
        text: card.model.closedText
        color: card.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: card.model.choices
        ColumnLayout {
            id: choice
            required property int index
            required property var modelData
            Layout.fillWidth: true
            spacing: 0
            AbstractButton {
                objectName: "group-poll-choice-" + choice.index
                Layout.fillWidth: true
                implicitHeight: Math.max(48, row.implicitHeight)
                enabled: card.model.canVote
                Accessible.role: card.model.closed ? Accessible.StaticText : Accessible.Button
                Accessible.name: choice.modelData.text
                Accessible.checkable: true
                Accessible.checked: choice.modelData.selected
                onClicked: card.model.vote(choice.index)
                contentItem: RowLayout {
                    id: row
                    Icon {
                        name: card.model.multiple
                            ? (choice.modelData.selected ? "check_box" : "check_box_outline_blank")
                            : (choice.modelData.selected ? "radio_button_checked" : "radio_button_unchecked")
                        color: card.foreground
                    }
                    Label {
                        Layout.fillWidth: true
                        text: choice.modelData.text
                        wrapMode: Text.Wrap
                        color: card.foreground
                        LayoutMirroring.enabled: choice.modelData.rightToLeft
                        horizontalAlignment: choice.modelData.rightToLeft ? Text.AlignRight : Text.AlignLeft
                        Accessible.ignored: true
                    }
                }
            }
            // Cut short rather than drawn past the bubble (large text).
            KitButton {
                objectName: "group-poll-voters-" + choice.index
                Layout.maximumWidth: card.width
                variant: "text"
                text: choice.modelData.countText
                Accessible.name: choice.modelData.votersLabel
                onClicked: card.model.showVoters(choice.index)
            }
        }
    }
}
