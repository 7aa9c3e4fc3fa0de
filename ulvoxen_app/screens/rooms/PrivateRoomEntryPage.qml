// Creating or joining a private room: the name or link field with its
// invalid-link line, the previewed room's name, the main button, in join
// mode the camera and gallery buttons that read a link from a picture, the
// progress while busy and the generic failure. What shows is
// PrivateRoomEntryController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Rooms

FindingPageScaffold {
    id: page
    objectName: "privateRoomEntryPage"
    required property PrivateRoomEntryController controller
    readonly property var t: controller.texts
    // Back leaves through the navigator, which then knows the page is gone.
    RouteLeaver { id: route }
    title: controller.title
    showBack: true
    backLabel: t.back
    onBack: route.leave()

    OutlinedTextField {
        id: field
        objectName: "privateRoomEntryField"
        Layout.fillWidth: true
        label: page.controller.fieldLabel
        errorText: page.controller.fieldError
        text: page.controller.text
        enabled: !page.controller.busy
        maximumLength: page.controller.maximumLength < 0 ? 32767 : page.controller.maximumLength
        inputMethodHints: page.controller.joinMode ? Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase : Qt.ImhNone
        onEdited: page.controller.edit(field.text)
    }
    Item { implicitHeight: 16 }
    Label {
        objectName: "privateRoomPreviewName"
        Layout.fillWidth: true
        Layout.bottomMargin: 16
        visible: page.controller.previewName.length > 0
        text: page.controller.previewName
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "privateRoomEntrySubmit"
        Layout.fillWidth: true
        text: page.controller.buttonLabel
        enabled: page.controller.buttonEnabled
        onClicked: page.controller.press()
    }
    Flow {
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.controller.showsPickers
        spacing: 8
        KitButton {
            objectName: "privateRoomCamera"
            variant: "text"
            text: page.t.camera
            onClicked: page.controller.scanCamera()
        }
        KitButton {
            objectName: "privateRoomGallery"
            variant: "text"
            text: page.t.gallery
            onClicked: page.controller.scanGallery()
        }
    }
    ProgressBar {
        objectName: "privateRoomEntryBusy"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.controller.busy
        indeterminate: true
        Accessible.name: page.controller.title
    }
    Label {
        id: failure
        objectName: "privateRoomEntryFailed"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.controller.failed
        text: visible ? page.t.error : ""
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        LiveRegion {
            target: failure
            text: failure.text
        }
    }
}
