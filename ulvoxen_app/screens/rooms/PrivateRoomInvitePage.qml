// The invitation of a private room: while the room is read a progress bar;
// then, for the owner while the link is still the room's, the copy button
// and the link's QR code sized to the page (at most 320); otherwise the
// generic error. What shows is PrivateRoomInviteController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Rooms

FindingPageScaffold {
    id: page
    objectName: "privateRoomInvitePage"
    required property PrivateRoomInviteController controller
    readonly property var t: controller.texts
    // Back leaves through the navigator, which then knows the page is gone.
    RouteLeaver { id: route }
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: route.leave()

    ProgressBar {
        objectName: "privateRoomInviteReading"
        Layout.fillWidth: true
        visible: page.controller.reading
        indeterminate: true
        Accessible.name: page.t.title
    }
    KitButton {
        objectName: "privateRoomCopyLink"
        Layout.fillWidth: true
        visible: !page.controller.reading && page.controller.showsCode
        text: page.t.copy
        onClicked: page.controller.copyLink()
    }
    Item { implicitHeight: 16; visible: !page.controller.reading && page.controller.showsCode }
    PortableQrView {
        id: qr
        objectName: "privateRoomCode"
        visible: !page.controller.reading && page.controller.showsCode
        text: page.controller.link
        description: page.t.code
        // The frame's viewport less 32, from 0 to 320.
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(0, Math.min(320, page.pageViewport.height - 32))
    }
    Label {
        objectName: "privateRoomInviteError"
        Layout.fillWidth: true
        visible: !page.controller.reading && !page.controller.showsCode
        text: page.t.error
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
