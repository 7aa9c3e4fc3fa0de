// The members of a group: the consent text, one row per roster member (an
// administrator mark for the owner and organizers, "Organizer" beneath an
// organizer's name, a menu for everyone but the user) and the people
// invited. The rows follow the transport's groups; GroupMembersController
// decides every entry.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

KitDialog {
    id: dialog
    required property GroupMembersController controller
    readonly property var t: controller.texts
    title: t.title

    ColumnLayout {
        objectName: "groupMembersDialog"
        width: parent ? parent.width : 480
        spacing: 8
        Label {
            objectName: "groupMembersConsent"
            Layout.fillWidth: true
            text: dialog.t.consent
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Repeater {
            model: dialog.controller.members
            RowLayout {
                id: memberRow
                required property var modelData
                objectName: "groupMember-" + modelData.id
                Layout.fillWidth: true
                spacing: 12
                Icon {
                    name: memberRow.modelData.admin ? "verified_user" : "person"
                    color: AppTheme.onSurfaceVariant
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    NicknameText {
                        Layout.fillWidth: true
                        nickname: memberRow.modelData.name
                        color: AppTheme.onSurface
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: memberRow.modelData.name
                    }
                    Label {
                        visible: text.length > 0
                        text: memberRow.modelData.subtitle
                        color: AppTheme.onSurfaceVariant
                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                KitIconButton {
                    id: memberMenuButton
                    objectName: "groupMemberMenu-" + memberRow.modelData.id
                    visible: memberRow.modelData.actions.length > 0
                    iconName: "more_vert"
                    label: dialog.t.actions
                    onClicked: memberMenu.open()
                    Menu {
                        id: memberMenu
                        y: memberMenuButton.height
                        Repeater {
                            model: memberRow.modelData.actions
                            MenuItem {
                                required property var modelData
                                objectName: "groupMemberAction-" + modelData.value
                                text: modelData.text
                                Accessible.name: modelData.text
                                onTriggered: dialog.controller.choose(memberRow.modelData.id, modelData.value)
                            }
                        }
                    }
                }
            }
        }
        Label {
            objectName: "groupInvitees"
            visible: dialog.controller.invited.length > 0
            text: dialog.t.invitees
            font.bold: true
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Repeater {
            model: dialog.controller.invited
            NicknameText {
                required property string modelData
                Layout.fillWidth: true
                nickname: modelData
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "groupMembersClose"
            text: dialog.t.close
            onClicked: dialog.close()
        }
    }
}
