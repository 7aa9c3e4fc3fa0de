// "View profile": a person's profile over its controller. A progress bar
// while the profile is asked for, the profile display, the message, then
// Retry (when the person's device offers a profile), Chat (when opened
// from a conversation), the hello, Block and Report.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "socialPeerProfilePage"
    required property SocialPeerProfileController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: {
        page.controller.setRouteCurrent(true)
        Qt.callLater(() => { if (page.controller) page.controller.pageShown() })
    }
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)

    ProgressBar {
        objectName: "socialPeerLoading"
        Layout.fillWidth: true
        visible: page.v.loading
        indeterminate: true
        Accessible.name: page.v.title
    }
    SocialProfileDisplayView {
        Layout.fillWidth: true
        nickname: page.v.nickname
        about: page.v.about
        age: page.v.age
        hasAvatar: page.v.hasAvatar
        avatarSymbol: page.v.avatarSymbol
        avatarColour: page.v.avatarColour
        availability: page.v.availability
        interests: page.v.interests
        photoOffered: page.v.photoOffered
        detailsVisible: page.v.detailsVisible
        photoLoading: page.v.photoLoading
        photo: page.v.photo === undefined ? null : page.v.photo
        onShowPhoto: page.controller.showPhoto(page.v.generation)
    }
    Label {
        objectName: "socialPeerMessage"
        Layout.fillWidth: true
        visible: text.length > 0
        text: page.v.message
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "socialPeerRetry"
        Layout.alignment: Qt.AlignLeft
        visible: page.v.retryShown
        variant: "text"
        text: page.v.retryText
        enabled: page.v.retryEnabled
        Accessible.name: text
        onClicked: page.controller.refresh()
    }
    KitButton {
        objectName: "socialPeerChat"
        Layout.fillWidth: true
        visible: page.v.chatShown
        text: page.v.chatText
        enabled: page.v.chatEnabled
        Accessible.name: text
        onClicked: page.controller.chat()
    }
    SociableWaveActionView {
        Layout.fillWidth: true
        visible: page.v.waveShown
        pending: page.v.wavePending
        reachable: page.v.waveReachable
        canWave: page.v.canWave
        onWave: page.controller.sendWave()
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        KitButton {
            objectName: "socialPeerBlock"
            variant: "text"
            text: page.v.blockText
            enabled: page.v.actionsEnabled
            Accessible.name: text
            onClicked: page.controller.block()
        }
        KitButton {
            objectName: "socialPeerReport"
            variant: "text"
            text: page.v.reportText
            enabled: page.v.actionsEnabled
            Accessible.name: text
            onClicked: page.controller.report()
        }
    }
}
