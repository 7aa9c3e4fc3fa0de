// The one notice slot of the Chats tab: the most urgent notice with its
// close button above it, or nothing. The normal-mode offer carries its two
// choices; the battery notice is one live region of its title and hint.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People
import Ulvoxen.Safety

ColumnLayout {
    id: slot
    objectName: "homeNotice"
    // The slot belongs to the conversation list, not the people list.
    property bool shown: true
    visible: shown && notices.kind.length > 0
    spacing: 0

    HomeNoticeController {
        id: notices
    }

    KitIconButton {
        objectName: "homeNoticeClose"
        visible: notices.dismissible
        Layout.alignment: Qt.AlignRight
        iconName: "close"
        label: notices.closeText
        onClicked: notices.dismiss()
    }

    // The SOS last sent: its own card, which closes itself.
    SosDeliveryNotice {
        visible: notices.kind === "sosDelivery"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.bottomMargin: 8
    }

    Card {
        visible: notices.kind !== "sosDelivery"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.bottomMargin: 8
        Accessible.role: notices.kind === "battery" ? Accessible.StaticText : Accessible.Grouping
        Accessible.name: notices.body.length > 0 ? notices.title + ". " + notices.body : notices.title

        Label {
            objectName: "homeNoticeTitle"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: notices.title
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.bold: notices.kind === "normalModeOffer"
            color: AppTheme.onSurface
        }
        Label {
            visible: notices.kind === "normalModeOffer"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: notices.body
            color: AppTheme.onSurfaceVariant
        }
        KitIconButton {
            objectName: "homeNoticeOpenPending"
            visible: notices.kind === "sosPending"
            Layout.alignment: Qt.AlignRight
            iconName: "chevron_right"
            label: notices.title
            onClicked: notices.openPending()
        }
        KitIconButton {
            objectName: "homeNoticeReview"
            visible: notices.kind === "safetyStatus"
            Layout.alignment: Qt.AlignRight
            iconName: "chevron_right"
            label: notices.reviewText
            onClicked: notices.review()
        }
        Flow {
            visible: notices.kind === "normalModeOffer"
            Layout.fillWidth: true
            spacing: 8
            KitButton {
                objectName: "normalModeKeep"
                variant: "outlined"
                text: notices.keepText
                enabled: !notices.busy
                onClicked: notices.chooseNormal(false)
            }
            KitButton {
                objectName: "normalModeEnable"
                text: notices.enableText
                enabled: !notices.busy
                onClicked: notices.chooseNormal(true)
            }
        }
    }
}
