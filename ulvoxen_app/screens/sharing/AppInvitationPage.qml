// The application invitation page: the error line; then the added contact,
// or the pending requests, or the reading form (the link field, Join and
// the hint), or the hosted invitation (its QR code, Copy and the link) or,
// once it stopped, the stopped text and Retry; the switch between sharing
// and reading; Close; and the progress while a task runs. What shows is
// AppInvitationPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Sharing

FindingPageScaffold {
    id: page
    objectName: "appInvitationPage"
    required property AppInvitationPageController controller
    readonly property var t: controller.texts
    readonly property bool showsContact: controller.hasContact
    readonly property bool showsRequests: !showsContact && controller.requestTexts.length > 0
    readonly property bool showsForm: !showsContact && !showsRequests && controller.reading
    readonly property bool showsSharing: !showsContact && !showsRequests && !controller.reading
    title: controller.title
    showBack: true
    backLabel: t.back
    onBack: page.controller.leave()
    Component.onCompleted: page.controller.start()

    Label {
        objectName: "app-invite-error"
        Layout.fillWidth: true
        Layout.bottomMargin: 12
        visible: text.length > 0
        text: page.controller.errorText
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    // The contact added through the invitation.
    Label {
        objectName: "app-invite-added"
        Layout.fillWidth: true
        visible: page.showsContact
        horizontalAlignment: Text.AlignHCenter
        text: page.t.added
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        objectName: "app-invite-contact"
        Layout.fillWidth: true
        visible: page.showsContact
        horizontalAlignment: Text.AlignHCenter
        text: page.controller.contactName
        elide: Text.ElideRight
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "app-invite-done"
        Layout.fillWidth: true
        visible: page.showsContact
        text: page.t.close
        onClicked: page.controller.leave()
    }

    // The pending requests, for comparing their codes.
    Repeater {
        model: page.showsRequests ? page.controller.requestTexts : []
        delegate: Label {
            required property string modelData
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
            color: AppTheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // Reading another device's invitation.
    OutlinedTextField {
        id: field
        objectName: "app-invite-input"
        Layout.fillWidth: true
        visible: page.showsForm
        label: page.t.label
        text: page.controller.linkText
        enabled: !page.controller.busy
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        LayoutMirroring.enabled: false
        onEdited: page.controller.editLink(field.text)
    }
    KitButton {
        objectName: "app-invite-join"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.showsForm
        text: page.t.join
        enabled: page.controller.joinEnabled
        onClicked: page.controller.join()
    }
    Flow {
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.showsForm && page.controller.readsPictures
        spacing: 8
        KitButton {
            objectName: "app-invite-camera"
            variant: "outlined"
            text: page.t.camera
            enabled: !page.controller.busy
            onClicked: page.controller.readCamera()
        }
        KitButton {
            objectName: "app-invite-gallery"
            variant: "outlined"
            text: page.t.gallery
            enabled: !page.controller.busy
            onClicked: page.controller.readGallery()
        }
    }
    Label {
        Layout.fillWidth: true
        visible: page.showsForm
        text: page.t.readHint
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "app-invite-share"
        Layout.fillWidth: true
        visible: page.showsForm
        variant: "text"
        text: page.t.share
        enabled: !page.controller.busy
        onClicked: page.controller.share()
    }

    // Sharing this device's invitation.
    AppSharingQrView {
        objectName: "app-invite-qr"
        visible: page.showsSharing && page.controller.showsQr
        text: page.controller.qrText
        description: page.t.qrDescription
        // The page frame's viewport less 32, from 0 to 320.
        Layout.preferredHeight: Math.max(0, Math.min(320, page.pageViewport.height - 32))
    }
    KitButton {
        objectName: "app-invite-copy"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.showsSharing && page.controller.showsQr
        text: page.t.copy
        enabled: !page.controller.busy
        onClicked: page.controller.copy()
    }
    Label {
        objectName: "app-invite-notice"
        Layout.fillWidth: true
        visible: text.length > 0
        text: page.controller.notice
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.showsSharing && page.controller.showsQr
        text: page.t.hint
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextEdit {
        objectName: "app-invite-link"
        Layout.fillWidth: true
        visible: page.showsSharing && page.controller.showsQr
        readOnly: true
        selectByMouse: true
        text: page.controller.qrText
        wrapMode: Text.WrapAnywhere
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurface
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        objectName: "app-invite-stopped"
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        visible: page.showsSharing && page.controller.showsStopped
        text: page.t.stopped
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        visible: page.showsSharing && page.controller.showsStopped
        Layout.bottomMargin: 8
        text: page.t.shareHint
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "app-invite-retry"
        Layout.fillWidth: true
        visible: page.showsSharing && page.controller.showsStopped
        text: page.t.retry
        onClicked: page.controller.share()
    }
    KitButton {
        objectName: "app-invite-read"
        Layout.fillWidth: true
        visible: page.showsSharing
        variant: "text"
        text: page.t.read
        enabled: !page.controller.busy
        onClicked: page.controller.read()
    }

    KitButton {
        objectName: "app-invite-close"
        Layout.fillWidth: true
        visible: !page.controller.reading && !page.showsContact
        variant: "text"
        text: page.t.close
        onClicked: page.controller.leave()
    }
    ProgressBar {
        objectName: "app-invite-busy"
        Layout.fillWidth: true
        visible: page.controller.busy
        indeterminate: true
        Accessible.name: page.controller.reading ? page.t.join : page.t.share
    }
}
