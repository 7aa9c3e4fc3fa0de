// Who chose one option of a poll: the option, then each voter by name (the
// blocked and muted left out), "No voters to show." when none is left, or
// only "This poll is no longer available." once the poll is gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

KitDialog {
    id: dialog
    required property GroupPollVotersModel model
    readonly property var content: dialog.model.content
    title: dialog.content.title || ""

    ColumnLayout {
        objectName: "group-poll-voters"
        width: parent ? parent.width : 0
        spacing: 8
        Label {
            objectName: "group-poll-voters-unavailable"
            Layout.fillWidth: true
            visible: !dialog.content.available
            text: dialog.content.unavailable || ""
            wrapMode: Text.Wrap
            color: AppTheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "group-poll-voters-option"
            Layout.fillWidth: true
            visible: !!dialog.content.available
            text: dialog.content.option || ""
            wrapMode: Text.Wrap
            font.bold: true
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            objectName: "group-poll-voters-none"
            Layout.fillWidth: true
            visible: !!dialog.content.available && (dialog.content.noVoters || "").length > 0
            text: dialog.content.noVoters || ""
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Repeater {
            model: dialog.content.available ? dialog.content.voters : []
            delegate: NicknameText {
                required property var modelData
                required property int index
                objectName: "group-poll-voter-" + index
                Layout.fillWidth: true
                nickname: modelData
                color: AppTheme.onSurface
            }
        }
    }
    footer: DialogActions {
        KitButton {
            objectName: "group-poll-voters-close"
            variant: "text"
            text: dialog.content.closeLabel || ""
            onClicked: dialog.close()
        }
    }
}
