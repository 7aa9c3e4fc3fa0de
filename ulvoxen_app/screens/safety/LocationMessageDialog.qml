// The location message dialog: in SOS mode the recipients with Change, the
// notices, the message, the typed position, Learn more, and the large send
// button with its five-second countdown above Cancel; in meeting-point mode
// the recipients, the notice, the message, the position and Send message.
// It closes when LocationMessageController finishes; every rule (the send
// rule, the countdown and what ends it) is the controller's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    objectName: "locationMessageDialog"
    required property LocationMessageController controller
    readonly property var t: controller.texts
    title: t.title
    dismissible: false

    Connections {
        target: dialog.controller
        function onFinished() { dialog.close() }
    }
    Component.onCompleted: dialog.controller.shown()

    ScrollView {
        id: scroll
        width: parent ? parent.width : 480
        implicitHeight: Math.min(body.implicitHeight, dialog.parent ? dialog.parent.height * 0.55 : 460)
        contentWidth: availableWidth
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                visible: dialog.controller.sosMode
                Label {
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    objectName: "locationRecipients"
                    Layout.fillWidth: true
                    text: dialog.controller.recipients
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    Accessible.name: text
                }
                KitButton {
                    objectName: "sosChangeRecipients"
                    visible: dialog.controller.canChooseRecipients
                    variant: "tonal"
                    text: dialog.t.change
                    ToolTip.text: dialog.t.changeTip
                    onClicked: dialog.controller.chooseRecipients()
                }
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                visible: !dialog.controller.sosMode
                text: dialog.t.recipientsLine + "\n" + dialog.t.notice
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "sosNoEmergencyCall"
                Layout.fillWidth: true
                visible: dialog.controller.sosMode
                text: dialog.t.noEmergencyCall
                wrapMode: Text.Wrap
                font.bold: true
                Accessible.name: text
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                visible: dialog.controller.sosMode && dialog.controller.publicSos
                text: dialog.t.bitchatNotice
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            OutlinedTextField {
                id: message
                objectName: "meeting-point"
                Layout.fillWidth: true
                label: dialog.t.message
                text: dialog.controller.text
                maximumLength: 500
                onEdited: dialog.controller.setText(text)
                // A tap in the field ends the countdown; the focus the dialog
                // gives it on opening does not.
                TapHandler {
                    gesturePolicy: TapHandler.DragThreshold
                    onTapped: dialog.controller.touchText()
                }
            }
            KitButton {
                objectName: "locationEnter"
                visible: !dialog.controller.manualEntry
                text: dialog.t.enter
                enabled: dialog.controller.canEnterPosition
                onClicked: dialog.controller.enterCoordinates()
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.controller.manualEntry
                LayoutMirroring.enabled: false
                OutlinedTextField {
                    objectName: "location-latitude"
                    Layout.fillWidth: true
                    label: dialog.t.latitude
                    text: dialog.controller.latitude
                    enabled: !dialog.controller.countingDown
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    onEdited: dialog.controller.setLatitude(text)
                }
                OutlinedTextField {
                    objectName: "location-longitude"
                    Layout.fillWidth: true
                    label: dialog.t.longitude
                    text: dialog.controller.longitude
                    enabled: !dialog.controller.countingDown
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    onEdited: dialog.controller.setLongitude(text)
                }
                Label {
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    objectName: "locationInvalid"
                    Layout.fillWidth: true
                    visible: dialog.controller.showsInvalid
                    text: dialog.t.invalid
                    wrapMode: Text.Wrap
                    color: AppTheme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Label {
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    objectName: "locationPoint"
                    Layout.fillWidth: true
                    visible: dialog.controller.hasPosition
                    text: dialog.controller.positionText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "locationRemove"
                    text: dialog.t.remove
                    onClicked: dialog.controller.removePosition()
                }
            }
            ExpansionTile {
                objectName: "sosLearnMore"
                Layout.fillWidth: true
                visible: dialog.controller.sosMode
                title: dialog.t.learnMore
                onExpandedChanged: if (expanded) dialog.controller.expandLearnMore()
                Label {
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    width: parent ? parent.width : 0
                    text: dialog.controller.learnMoreText
                    wrapMode: Text.Wrap
                    Accessible.name: text
                }
            }
        }
    }

    footer: ColumnLayout {
        spacing: 8
        KitButton {
            objectName: "locationSend"
            Layout.fillWidth: true
            variant: dialog.controller.sosMode ? "error" : "filled"
            text: dialog.controller.sendLabel
            // While counting down it takes no press but keeps its colours.
            enabled: dialog.controller.sendEnabled || dialog.controller.countingDown
            Accessible.name: text
            Accessible.description: dialog.controller.countingDown ? text : ""
            onClicked: dialog.controller.sosMode ? dialog.controller.beginCountdown() : dialog.controller.send()
        }
        KitButton {
            objectName: "locationCancel"
            Layout.fillWidth: true
            variant: "outlined"
            text: dialog.t.cancel
            onClicked: dialog.controller.cancel()
        }
    }
}
