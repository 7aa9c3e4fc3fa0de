// The start-up failure screen: which kind of failure stopped the start, and
// the retry of the storage preparation and the restart without history when
// the shell handed their actions over. Every text and rule comes from the
// controller; the kit draws it in the theme the shell installed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

StartupFrame {
    id: screen
    objectName: "initializationErrorScreen"
    required property QtObject controller
    inputs: controller
    Accessible.role: Accessible.Pane
    Accessible.name: controller.title

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 560)
        height: Math.min(parent.height - 32, implicitHeight)
        spacing: 0

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: message.implicitHeight
            contentWidth: availableWidth
            // The content stays at its bounds; the pull shows as the glow.
            Component.onCompleted: {
                contentItem.boundsBehavior = Flickable.DragAndOvershootBounds
                contentItem.boundsMovement = Flickable.StopAtBounds
            }

            ColumnLayout {
                id: message
                width: scroll.availableWidth
                spacing: 0

                // An outlined information icon, or a filled error icon.
                Icon {
                    objectName: screen.controller.informationalLook ? "failureInfoIcon" : "failureErrorIcon"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: size
                    Layout.preferredHeight: size
                    name: screen.controller.informationalLook ? "info_outline" : "error"
                    size: screen.controller.informationalLook ? 48 : 50
                    color: screen.controller.informationalLook ? AppTheme.onSurfaceVariant : AppTheme.error
                }
                Label {
                    objectName: "failureTitle"
                    Layout.topMargin: 16
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.title
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round((screen.controller.informationalLook ? 16 : 22) * AppTheme.textScale)
                    font.weight: screen.controller.informationalLook ? 600 : 700
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    objectName: "failureBody"
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.body
                    color: AppTheme.onSurface
                }
                Label {
                    objectName: "failureDetail"
                    visible: screen.controller.detail.length > 0
                    Layout.topMargin: 16
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.detail
                    color: AppTheme.onSurfaceVariant
                }
            }
        }

        KitButton {
            objectName: "failureRetry"
            visible: screen.controller.retryShown
            enabled: !screen.controller.busy
            busy: screen.controller.busy
            iconName: "refresh"
            Layout.topMargin: 16
            Layout.alignment: Qt.AlignHCenter
            text: screen.controller.retryLabel
            onClicked: screen.controller.retry()
        }
        KitButton {
            objectName: "failureRestart"
            visible: screen.controller.restartShown
            enabled: !screen.controller.busy
            variant: "text"
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            text: screen.controller.restartLabel
            onClicked: confirmation.open()
        }
    }

    // The kit's reset confirmation on the controller's restart: a tap
    // outside leaves it open, it cannot be closed while the restart runs,
    // and the restart's failure shows inside it.
    LocalDataResetDialog {
        id: confirmation
        objectName: "restartConfirmation"
        confirmKey: "confirm-unavailable-history-reset"
        controller: QtObject {
            readonly property string title: ""
            readonly property string explanation: screen.controller.restartExplanation
            readonly property string actionText: screen.controller.restartConfirmLabel
            readonly property string cancelText: screen.controller.cancelLabel
            readonly property bool busy: screen.controller.restartRunning
            readonly property string errorText: screen.controller.restartError
            function reset() { screen.controller.restartWithoutHistory() }
        }
    }

    Connections {
        target: screen.controller
        function onRestartCompleted() { confirmation.close() }
    }

    // Over the message's scroll view, outside its layout.
    ScrollGlow {
        objectName: "failureGlow"
        parent: scroll
        anchors.fill: parent
        target: scroll.contentItem
    }
}
