// "Hello received": an incoming hello over its controller.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "sociableIncomingPage"
    required property SociableIncomingController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: page.controller.setRouteCurrent(true)
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)

    SociableIncomingView {
        Layout.fillWidth: true
        name: page.v.name
        blockText: page.v.blockText
        photoAvailable: page.v.photoAvailable
        photoLoading: page.v.photoLoading
        busy: page.v.busy
        actionable: page.v.actionable
        foreground: page.v.foreground
        photo: page.v.photo === undefined ? null : page.v.photo
        message: page.v.message
        retryShown: page.v.retryShown
        showPhotoText: page.v.showPhotoText
        waitingText: page.v.waitingText
        acceptText: page.v.acceptText
        ignoreText: page.v.ignoreText
        retryText: page.v.retryText
        onShowPhoto: page.controller.showPhoto(page.v.generation)
        onAccept: page.controller.accept(page.v.generation)
        onIgnore: page.controller.ignore(page.v.generation)
        onBlockAndReport: page.controller.blockAndReport(page.v.generation)
        onRetryReport: page.controller.retryReport(page.v.generation)
    }
}
