// The private groups screen: the unavailable block while groups cannot be
// used; otherwise the partial-recovery card, the create and gathering
// buttons, the empty state and one card per group, invitations first.
// What shows and in which order is GroupsPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

FindingPageScaffold {
    id: page
    objectName: "groupsPage"
    // Back leaves through the navigator, which then knows the page is gone
    // and makes the one under it current again.
    RouteLeaver { id: route }
    required property GroupsPageController controller
    readonly property var t: controller.texts
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: route.leave()

    KitIconButton {
        objectName: "groupsChooseGroups"
        Layout.alignment: Qt.AlignRight
        label: page.t.chooseGroups
        iconName: "health_and_safety"
        onClicked: page.controller.chooseSafetyGroups()
    }

    ColumnLayout {
        objectName: "groupsUnavailable"
        Layout.fillWidth: true
        visible: !page.controller.available
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "folder_off"
            size: 56
            color: AppTheme.onSurfaceVariant
        }
        Label {
            Layout.fillWidth: true
            text: page.t.unavailable
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            text: page.t.recoveryHint
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        KitButton {
            objectName: "groupsRetry"
            Layout.alignment: Qt.AlignHCenter
            text: page.t.retry
            iconName: "refresh"
            busy: page.controller.recovering
            enabled: !page.controller.recovering
            onClicked: page.controller.recover()
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        visible: page.controller.available
        spacing: 12

        Card {
            objectName: "groupsPartialRecovery"
            Layout.fillWidth: true
            visible: page.controller.quarantined
            Label {
                Layout.fillWidth: true
                text: page.t.partialRecovery
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.name: text
            }
            KitButton {
                objectName: "groupsPartialRetry"
                variant: "text"
                iconName: "refresh"
                text: page.t.retry
                enabled: !page.controller.recovering
                onClicked: page.controller.recover()
            }
        }
        KitButton {
            objectName: "groupsCreate"
            Layout.alignment: Qt.AlignLeft
            iconName: "group_add"
            text: page.t.create
            onClicked: page.controller.createGroup()
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            KitButton {
                objectName: "gatheringCreate"
                variant: "text"
                text: page.t.createGathering
                onClicked: page.controller.createGathering()
            }
            KitButton {
                objectName: "gatheringJoin"
                variant: "text"
                text: page.t.joinGathering
                onClicked: page.controller.joinGathering()
            }
        }
        Item { implicitHeight: 4 }
        ColumnLayout {
            objectName: "groupsEmpty"
            Layout.fillWidth: true
            visible: page.controller.showsEmpty
            spacing: 8
            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "groups"
                size: 64
                color: AppTheme.onSurfaceVariant
            }
            Label {
                Layout.fillWidth: true
                text: page.t.empty
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
        }
        Repeater {
            model: page.controller.model
            delegate: ColumnLayout {
                id: entry
                required property var model
                Layout.fillWidth: true
                GroupInvitationCard {
                    Layout.fillWidth: true
                    visible: entry.model.invitation
                    groupId: entry.model.groupId
                    name: entry.model.name
                    invitees: entry.model.invitees
                    permissionNote: entry.model.permissionNote
                    permitted: entry.model.permitted
                    deciding: page.controller.deciding.indexOf(entry.model.groupId) >= 0
                    texts: page.t
                    onJoin: page.controller.join(entry.model.groupId)
                    onIgnore: page.controller.ignore(entry.model.groupId)
                }
                GroupCard {
                    Layout.fillWidth: true
                    visible: !entry.model.invitation
                    groupId: entry.model.groupId
                    name: entry.model.name
                    detail: entry.model.detail
                    preview: entry.model.preview
                    unread: entry.model.unread
                    unreadLabel: entry.model.unreadLabel
                    timeText: entry.model.timeText
                    onOpen: page.controller.openGroup(entry.model.groupId)
                }
            }
        }
    }
}
