// The start-up failure screen: which kind of failure stopped the start, and
// the retry of the storage preparation and the restart without history when
// the shell handed their actions over. Every text and rule comes from the
// controller.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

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

            ColumnLayout {
                id: message
                width: scroll.availableWidth
                spacing: 0

                // An outlined information icon, or a filled error icon.
                Rectangle {
                    objectName: screen.controller.informationalLook ? "failureInfoIcon" : "failureErrorIcon"
                    readonly property color tint: screen.controller.informationalLook
                                                  ? screen.Material.hintTextColor : screen.Material.color(Material.Red)
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: screen.controller.informationalLook ? 48 : 50
                    implicitHeight: implicitWidth
                    radius: width / 2
                    color: screen.controller.informationalLook ? "transparent" : tint
                    border.width: screen.controller.informationalLook ? 4 : 0
                    border.color: tint
                    Accessible.ignored: true

                    Label {
                        anchors.centerIn: parent
                        text: screen.controller.informationalLook ? "i" : "!"
                        font.pixelSize: parent.width * 0.6
                        font.bold: true
                        color: screen.controller.informationalLook ? parent.tint : "white"
                    }
                }
                Label {
                    objectName: "failureTitle"
                    Layout.topMargin: 16
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.title
                    font.pixelSize: screen.controller.informationalLook ? 16 : 22
                    font.weight: screen.controller.informationalLook ? 600 : 700
                    Accessible.role: Accessible.Heading
                }
                Label {
                    objectName: "failureBody"
                    Layout.topMargin: 8
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.body
                }
                Label {
                    objectName: "failureDetail"
                    visible: screen.controller.detail.length > 0
                    Layout.topMargin: 16
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.controller.detail
                    color: screen.Material.hintTextColor
                }
            }
        }

        Button {
            objectName: "failureRetry"
            visible: screen.controller.retryShown
            enabled: !screen.controller.busy
            highlighted: true
            Layout.topMargin: 16
            Layout.alignment: Qt.AlignHCenter
            text: screen.controller.retryLabel
            icon.source: ""
            contentItem: RowLayout {
                spacing: 8
                BusyIndicator {
                    objectName: "failureRetryProgress"
                    visible: screen.controller.busy
                    running: visible
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    padding: 0
                }
                Label {
                    visible: !screen.controller.busy
                    Accessible.ignored: true
                    text: "\u21BB"
                    color: parent.parent.Material.foreground
                }
                Label {
                    text: screen.controller.retryLabel
                    color: parent.parent.Material.foreground
                }
            }
            onClicked: screen.controller.retry()
        }
        Button {
            objectName: "failureRestart"
            visible: screen.controller.restartShown
            enabled: !screen.controller.busy
            flat: true
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            text: screen.controller.restartLabel
            onClicked: confirmation.open()
        }
    }

    Dialog {
        id: confirmation
        objectName: "restartConfirmation"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 480)
        modal: true
        // A tap outside leaves it open, and it cannot be dismissed while
        // the restart runs.
        closePolicy: Popup.NoAutoClose

        ColumnLayout {
            objectName: "restartConfirmationContent"
            Accessible.role: Accessible.Dialog
            Accessible.name: screen.controller.restartLabel
            anchors.fill: parent
            spacing: 16

            Label {
                objectName: "restartExplanation"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: screen.controller.restartExplanation
            }
            Label {
                objectName: "restartError"
                visible: screen.controller.restartError.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: screen.controller.restartError
                color: screen.Material.color(Material.Red)
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button {
                    objectName: "restartCancel"
                    flat: true
                    enabled: !screen.controller.restartRunning
                    text: screen.controller.cancelLabel
                    onClicked: confirmation.close()
                }
                Button {
                    objectName: "confirm-unavailable-history-reset"
                    flat: true
                    enabled: !screen.controller.restartRunning
                    text: screen.controller.restartConfirmLabel
                    onClicked: screen.controller.restartWithoutHistory()
                }
            }
        }
    }

    Connections {
        target: screen.controller
        function onRestartCompleted() { confirmation.close() }
    }
}
