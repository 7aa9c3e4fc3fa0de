// The receiver's consent to a large file: its name, "Not added in person"
// for a sender not verified, the size and where it goes, and for a video the
// original-video notice. Only the filled button answers yes; Escape or
// cancel leave no answer, which counts as no.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: consent
    objectName: "fileReceiveConsent"
    property string fileName
    property string unverifiedText
    property string consentText
    property string videoText
    property string cancelText
    property string acceptText
    dismissible: true

    ScrollView {
        width: parent.width
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 12
            Label {
                objectName: "fileReceiveName"
                Layout.fillWidth: true
                text: consent.fileName
                maximumLineCount: 3
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
                font.bold: true
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "fileReceiveUnverified"
                visible: consent.unverifiedText.length > 0
                Layout.fillWidth: true
                text: consent.unverifiedText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "fileReceiveConsentText"
                Layout.fillWidth: true
                text: consent.consentText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "fileReceiveVideo"
                visible: consent.videoText.length > 0
                Layout.fillWidth: true
                text: consent.videoText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "fileReceiveCancel"
            variant: "text"
            text: consent.cancelText
            onClicked: consent.close()
        }
        KitButton {
            objectName: "fileReceiveAccept"
            variant: "filled"
            text: consent.acceptText
            onClicked: {
                consent.routeResult = "yes"
                consent.close()
            }
        }
    }
}
