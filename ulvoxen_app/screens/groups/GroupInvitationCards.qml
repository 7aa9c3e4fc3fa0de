// The pending group invitations above the conversation list's rows: one
// GroupInvitationCard per invitation, with margins 12 at the start and the
// end. The rows and decisions are GroupInvitationSlot's.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Groups

Column {
    id: cards
    objectName: "groupInvitationCards"
    readonly property var controller: slot.controller
    readonly property alias slot: slot

    GroupInvitationSlot {
        id: slot
    }

    Repeater {
        model: cards.controller ? cards.controller.model : null
        delegate: Item {
            id: entry
            required property var model
            width: cards.width
            visible: entry.model.invitation
            height: visible ? card.height + 8 : 0
            GroupInvitationCard {
                id: card
                x: 12
                y: 8
                width: parent.width - 24
                groupId: entry.model.groupId
                name: entry.model.name
                invitees: entry.model.invitees
                permissionNote: entry.model.permissionNote
                permitted: entry.model.permitted
                deciding: cards.controller.deciding.indexOf(entry.model.groupId) >= 0
                texts: cards.controller.texts
                onJoin: cards.controller.join(entry.model.groupId)
                onIgnore: cards.controller.ignore(entry.model.groupId)
            }
        }
    }
}
