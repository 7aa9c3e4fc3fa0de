// The review before a trip is entrusted: the duration in minutes, the note,
// each recipient (a group with its joined members), the requirements and,
// for groups or unverified contacts, the consent warning. "Entrust
// check-in" closes with "send"; anything else counts as no.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    required property var texts
    required property string duration
    required property string note
    required property var targets
    required property bool consentWarning
    title: texts.title

    component BodyText: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ScrollView {
        objectName: "arrivalReview"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.6 : 480)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 8
            Label {
                objectName: "arrivalReviewDuration"
                Layout.fillWidth: true
                text: dialog.duration
                font.pixelSize: Math.round(28 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            BodyText {
                objectName: "arrivalReviewNote"
                visible: dialog.note.length > 0
                text: dialog.note
            }
            Repeater {
                model: dialog.targets
                ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 2
                    BodyText { text: modelData.name; font.weight: Font.Medium }
                    BodyText {
                        visible: modelData.members.length > 0
                        text: modelData.members
                        color: AppTheme.onSurfaceVariant
                    }
                }
            }
            BodyText { text: dialog.texts.requirements }
            BodyText { text: dialog.texts.mayBeLate }
            BodyText { text: dialog.texts.noRescue }
            BodyText {
                objectName: "arrivalConsentWarning"
                visible: dialog.consentWarning
                text: dialog.texts.consentWarning
                color: AppTheme.error
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "arrivalReviewCancel"
            variant: "text"
            text: dialog.texts.cancel
            Accessible.name: text
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "arrivalReviewSend"
            variant: "filled"
            text: dialog.texts.send
            Accessible.name: text
            onClicked: {
                dialog.routeResult = "send"
                dialog.close()
            }
        }
    }
}
