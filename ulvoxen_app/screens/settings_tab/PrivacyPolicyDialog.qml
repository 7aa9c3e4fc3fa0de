// The privacy policy: the statement of what stays on the device and what is
// shared, "Legal information" that opens the legal documents on the privacy
// policy above it, and "Close". While the legal page covers it, it steps
// aside so the page is seen and used; it is there again on the way back.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

KitDialog {
    id: dialog
    property string text
    property string legalText
    property string closeText
    property QtObject sections: null
    readonly property bool covered: route.covered
    dismissible: true
    closePolicy: covered ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    modal: !covered
    dim: !covered
    opacity: covered ? 0 : 1
    enabled: !covered
    anchors.centerIn: covered ? undefined : Overlay.overlay
    x: covered ? -100000 : 0

    RouteLeaver {
        id: route
    }

    ScrollView {
        objectName: "privacy-policy-dialog"
        width: parent.width
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        Label {
            id: body
            objectName: "privacy-policy-text"
            width: parent.width
            text: dialog.text
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: dialog.title
            Accessible.description: text
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "privacy-policy-legal"
            variant: "text"
            text: dialog.legalText
            onClicked: if (dialog.sections) dialog.sections.open("privacyLegal")
        }
        KitButton {
            objectName: "privacy-policy-close"
            variant: "text"
            text: dialog.closeText
            onClicked: dialog.close()
        }
    }
}
