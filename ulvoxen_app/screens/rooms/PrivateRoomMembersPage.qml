// The members of a private room the owner keeps: the progress while they are
// read (or cannot be, during a key rotation) or one is removed, the retry
// of a failed read, one row per member with its removal, and the next
// page's button. What shows is PrivateRoomMembersController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Rooms

FindingPageScaffold {
    id: page
    objectName: "privateRoomMembersPage"
    required property PrivateRoomMembersController controller
    readonly property var t: controller.texts
    // Back leaves through the navigator, which then knows the page is gone.
    RouteLeaver { id: route }
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: route.leave()

    ProgressBar {
        objectName: "privateRoomMembersBusy"
        Layout.fillWidth: true
        visible: page.controller.busy
        indeterminate: true
        Accessible.name: page.t.title
    }
    KitButton {
        objectName: "privateRoomMembersRetry"
        visible: page.controller.failed
        variant: "text"
        text: page.t.error
        onClicked: page.controller.load(false)
    }
    Repeater {
        model: page.controller.members
        delegate: RowLayout {
            required property var modelData
            objectName: "privateRoomMember-" + modelData.key
            Layout.fillWidth: true
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: modelData.name
                elide: Text.ElideRight
                color: AppTheme.onSurface
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitIconButton {
                objectName: "privateRoomRemove-" + modelData.key
                label: page.t.remove
                iconName: "remove_circle_outline"
                enabled: !page.controller.busy
                onClicked: page.controller.remove(modelData.key)
            }
        }
    }
    KitButton {
        objectName: "privateRoomMembersMore"
        visible: page.controller.showsMore
        variant: "text"
        text: page.t.older
        onClicked: page.controller.load(true)
    }
}
