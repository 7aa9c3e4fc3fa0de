// The application invitation page: the error line; then the added contact,
// or the pending requests as pairing cards, or the reading form (the link
// field, Join and the hint), or the hosted invitation (its QR code, Copy,
// the package details, the parent screen's checksum and, folded, the hint,
// the browser client's paragraph and the link) or, once it stopped, the
// stopped text and Retry; the switch between sharing and reading; Close;
// and the progress while a task runs. What shows is
// AppInvitationPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People
import Ulvoxen.Sharing

FindingPageScaffold {
    id: page
    objectName: "appInvitationPage"
    required property AppInvitationPageController controller
    readonly property var t: controller.texts
    readonly property bool showsContact: controller.hasContact
    readonly property bool showsRequests: !showsContact && controller.requests.length > 0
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

    // The contact added through the invitation, under a decorative tick.
    Icon {
        objectName: "app-invite-added-icon"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 16
        Layout.bottomMargin: 8
        visible: page.showsContact
        name: "check_circle"
        size: 48
        color: AppTheme.primary
    }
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
    // The name as the peer gave it: cleaned and in its own direction.
    NicknameText {
        objectName: "app-invite-contact"
        Layout.fillWidth: true
        visible: page.showsContact
        nickname: page.controller.contactName
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
    }
    KitButton {
        objectName: "app-invite-done"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: page.showsContact
        text: page.t.close
        onClicked: page.controller.leave()
    }

    // The pending requests, for comparing their codes and answering them.
    Repeater {
        model: page.showsRequests ? page.controller.requests : []
        delegate: PairingCard {
            required property var modelData
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            request: modelData.request
            scope: modelData.scope
            showCode: true
            showActions: true
            showHeader: true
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
            visible: page.controller.readsCamera
            variant: "outlined"
            iconName: "photo_camera"
            text: page.t.camera
            enabled: !page.controller.busy
            onClicked: page.controller.readCamera()
        }
        KitButton {
            objectName: "app-invite-gallery"
            visible: page.controller.readsGallery
            variant: "outlined"
            iconName: "image"
            text: page.t.gallery
            enabled: !page.controller.busy
            onClicked: page.controller.readGallery()
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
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
        iconName: "content_copy"
        text: page.t.copy
        enabled: !page.controller.busy
        onClicked: page.controller.copy()
    }
    // The application package, while the content offers one.
    ExpansionTile {
        objectName: "app-share-package-details"
        Layout.fillWidth: true
        visible: page.showsSharing && page.controller.showsQr && page.controller.packageShown
        title: page.controller.packageTitle
        Repeater {
            model: page.controller.packageRows
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: modelData.label
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TextEdit {
                    Layout.fillWidth: true
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    text: modelData.value
                    wrapMode: Text.WrapAnywhere
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    LayoutMirroring.enabled: !modelData.ltr && Qt.application.layoutDirection === Qt.RightToLeft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: page.controller.packageTrustHint
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    // The parent screen of the baby monitor, while the content serves it.
    ExpansionTile {
        objectName: "app-share-parent"
        Layout.fillWidth: true
        visible: page.showsSharing && page.controller.showsQr && page.controller.parentChecksum.length > 0
        title: page.t.parentTitle
        Label {
            Layout.fillWidth: true
            text: page.t.checksum
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            color: AppTheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TextEdit {
            objectName: "app-share-parent-checksum"
            textFormat: TextEdit.PlainText
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: page.controller.parentChecksum
            wrapMode: Text.WrapAnywhere
            color: AppTheme.onSurface
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            LayoutMirroring.enabled: false
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    // The hint, the browser client's paragraph and the link, folded.
    ExpansionTile {
        objectName: "app-invite-link-section"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.showsSharing && page.controller.showsQr
        title: page.t.label
        Label {
            Layout.fillWidth: true
            text: page.t.hint
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "app-invite-browser"
            Layout.fillWidth: true
            visible: page.controller.browserOffered
            text: page.t.browserHint
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        TextEdit {
            objectName: "app-invite-link"
            textFormat: TextEdit.PlainText
            Layout.fillWidth: true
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
