// The profile transfer page, in its receiving form (the new device shows a
// code) or its source form (the old device reads it, compares, copies and
// moves the profile). The page is rebuilt from scratch whenever an attempt
// ends, so that nothing of an ended attempt stays on screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Transfer

Item {
    id: page
    objectName: "profileTransferPage"
    property bool isReceiver: false
    property bool showBack: true
    readonly property QtObject controller: transfer

    // A check box whose label wraps instead of being cut at a large text
    // scale.
    component WrappingCheckBox: CheckBox {
        id: box
        Layout.fillWidth: true
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        Accessible.name: text
        contentItem: Label {
            text: box.text
            font: box.font
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            // Beside the box on either side.
            LayoutMirroring.enabled: false
            horizontalAlignment: box.mirrored ? Text.AlignRight : Text.AlignLeft
            color: box.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
            leftPadding: box.mirrored ? 0 : box.indicator.width + box.spacing
            rightPadding: box.mirrored ? box.indicator.width + box.spacing : 0
            Accessible.ignored: true
        }
    }
    Accessible.role: Accessible.Pane
    Accessible.name: transfer.title

    ProfileMigrationPageController {
        id: transfer
        receiver: page.isReceiver
        window: page.Window.window
    }

    Repeater {
        // One scaffold per generation: a new one after every ended attempt.
        model: [transfer.generation]

        FindingPageScaffold {
            id: scaffold
            objectName: "profileTransferScaffold"
            width: page.width
            height: page.height
            title: transfer.title
            showBack: page.showBack
            backLabel: qsTranslate("QPlatformTheme", "Back")
            onBack: transfer.leave()
            readonly property string block: transfer.block

            Label {
                id: retryHint
                objectName: "profileTransferRetryHint"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                visible: transfer.failed
                text: transfer.retryHint
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: retryHint
                text: transfer.failed ? transfer.retryHint : ""
            }

            // 1, working.
            ProgressBar {
                objectName: "profileTransferWorking"
                Layout.fillWidth: true
                visible: scaffold.block === "working"
                indeterminate: true
                Accessible.name: transfer.copyText
            }
            Label {
                objectName: "profileTransferProgress"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: scaffold.block === "working" && text.length > 0
                text: transfer.progressText
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // 2, comparing.
            Label {
                objectName: "profileTransferCompareHint"
                Layout.fillWidth: true
                visible: scaffold.block === "comparing"
                text: transfer.compareHint
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "profileTransferCode"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.bottomMargin: 16
                visible: scaffold.block === "comparing"
                text: transfer.comparisonCode
                // Digits read left to right in every locale.
                LayoutMirroring.enabled: false
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                font.pixelSize: Math.round(40 * AppTheme.textScale)
                font.letterSpacing: 6
                font.weight: Font.Medium
                Accessible.role: Accessible.StaticText
                Accessible.name: text.split("").join(" ")
            }
            KitButton {
                objectName: "verificationMatch"
                Layout.fillWidth: true
                visible: scaffold.block === "comparing" && !transfer.codeConfirmed
                text: transfer.matchText
                onClicked: transfer.compare(true)
            }
            KitButton {
                objectName: "verificationMismatch"
                Layout.fillWidth: true
                visible: scaffold.block === "comparing"
                enabled: !transfer.codeConfirmed
                variant: "text"
                text: transfer.mismatchText
                onClicked: transfer.compare(false)
            }

            // 3, ready to move.
            Label {
                objectName: "profileTransferMoveHint"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                visible: scaffold.block === "move"
                text: transfer.moveHint
                wrapMode: Text.Wrap
            }
            KitButton {
                objectName: "profileTransferMove"
                Layout.fillWidth: true
                visible: scaffold.block === "move"
                text: transfer.moveText
                onClicked: transfer.move()
            }

            // 4, connected.
            WrappingCheckBox {
                objectName: "profileTransferHistory"
                visible: scaffold.block === "connected" && transfer.choicesShown
                text: transfer.historyText
                checked: transfer.includeHistory
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => transfer.includeHistory)
                    transfer.setIncludeHistory(wanted)
                }
            }
            WrappingCheckBox {
                objectName: "profileTransferDocuments"
                visible: scaffold.block === "connected" && transfer.choicesShown
                enabled: transfer.includeHistory
                text: transfer.documentsText
                checked: transfer.includeDocuments
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => transfer.includeDocuments)
                    transfer.setIncludeDocuments(wanted)
                }
            }
            KitButton {
                objectName: "profileTransferCopy"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: scaffold.block === "connected"
                text: transfer.copyButtonText
                onClicked: transfer.copy()
            }

            // 5, code shown.
            Item {
                objectName: "profileTransferQrBox"
                Layout.fillWidth: true
                visible: scaffold.block === "code"
                Layout.preferredHeight: {
                    const viewport = scaffold.pageViewport.height > 0 ? scaffold.pageViewport.height : 320
                    return Math.max(0, Math.min(320, viewport - 32))
                }
                PortableQrView {
                    objectName: "profileTransferQr"
                    anchors.fill: parent
                    text: transfer.qrText
                    description: transfer.qrDescription
                }
            }

            // 6 and 7, idle.
            KitButton {
                objectName: "profileTransferShowCode"
                Layout.fillWidth: true
                visible: scaffold.block === "idle" && transfer.receiver
                text: transfer.showCodeText
                onClicked: transfer.showCode()
            }
            KitButton {
                objectName: "profileTransferReadCode"
                Layout.fillWidth: true
                visible: scaffold.block === "idle" && !transfer.receiver && transfer.cameraShown
                text: transfer.readCodeText
                onClicked: transfer.readCode(true)
            }
            KitButton {
                objectName: "galleryAction"
                Layout.fillWidth: true
                visible: scaffold.block === "idle" && !transfer.receiver
                // The only way in where there is no camera.
                variant: transfer.cameraShown ? "text" : "filled"
                text: transfer.cameraShown ? transfer.galleryText : transfer.readCodeText
                onClicked: transfer.readCode(false)
            }

            Label {
                objectName: "profileTransferKeepOpen"
                Layout.fillWidth: true
                Layout.topMargin: 24
                text: transfer.keepOpenText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }

            KitButton {
                objectName: "profileTransferCancel"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                visible: transfer.foot === "cancel"
                variant: "text"
                text: transfer.cancelText
                onClicked: transfer.cancel()
            }
            KitButton {
                objectName: "profileTransferErase"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                visible: transfer.foot === "erase"
                variant: "errorText"
                text: transfer.eraseText
                onClicked: transfer.restartReceiving()
            }
        }
    }
}
