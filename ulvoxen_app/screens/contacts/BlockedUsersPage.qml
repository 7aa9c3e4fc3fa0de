// The blocked users: one row per blocked id (the device's avatar, name,
// gender and age when a device of that id was discovered, else the id
// alone) with its "Unblock" button, or the empty text. Rows and texts are
// BlockedUsersController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Contacts

SocialProfileScaffold {
    id: page
    objectName: "blockedUsersPage"
    required property BlockedUsersController controller
    readonly property var t: controller.texts
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.controller.closeRequested()

    Label {
        objectName: "blockedUsersEmpty"
        Layout.fillWidth: true
        Layout.topMargin: 32
        visible: page.controller.empty
        text: page.t.empty
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: page.controller.rows
        delegate: RowLayout {
            id: row
            required property var modelData
            objectName: "blocked-" + modelData.id
            Layout.fillWidth: true
            Layout.minimumHeight: 56
            spacing: 16
            SocialAvatar {
                objectName: "blockedAvatar-" + row.modelData.id
                visible: row.modelData.hasDevice
                name: row.modelData.title
                radiusSize: 20
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                NicknameText {
                    objectName: "blockedTitle-" + row.modelData.id
                    Layout.fillWidth: true
                    nickname: row.modelData.title
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                }
                RowLayout {
                    objectName: "blockedDetails-" + row.modelData.id
                    visible: row.modelData.hasDevice
                    spacing: 8
                    Icon {
                        name: row.modelData.genderIcon || "person"
                        size: Math.round(16 * AppTheme.textScale)
                        color: row.modelData.genderIcon === "male" ? "#1e88e5"
                            : row.modelData.genderIcon === "female" ? "#d81b60" : "#9e9e9e"
                    }
                    Label {
                        objectName: "blockedAge-" + row.modelData.id
                        visible: row.modelData.age.length > 0
                        text: row.modelData.age
                        color: AppTheme.onSurfaceVariant
                        Accessible.name: text
                    }
                }
                Label {
                    objectName: "blockedId-" + row.modelData.id
                    Layout.fillWidth: true
                    visible: row.modelData.hasDevice
                    text: row.modelData.idLine
                    wrapMode: Text.WrapAnywhere
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                    Accessible.name: text
                }
            }
            KitButton {
                objectName: "unblock-" + row.modelData.id
                variant: "text"
                text: page.t.unblock
                Accessible.description: row.modelData.title
                onClicked: page.controller.unblock(row.modelData.id)
            }
        }
    }
}
