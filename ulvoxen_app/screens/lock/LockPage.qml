// The lock page over the hidden content: the application name, the retry
// text after a failed attempt, the unlock button and the password prompt.
// While shown it takes every key and pointer event, back actions included.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

FocusScope {
    id: page
    objectName: "lockPage"
    required property QtObject controller
    required property QtObject theme
    visible: controller.hidden
    Accessible.role: Accessible.Pane
    Accessible.name: controller.appName
    focus: visible
    Keys.onPressed: event => event.accepted = true

    Rectangle {
        anchors.fill: parent
        color: page.theme.surface
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }

    ScrollView {
        id: scroll
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 560)
        height: Math.min(parent.height, column.implicitHeight)
        contentWidth: availableWidth
        // Every text of the page follows the theme's text scale.
        font.pixelSize: Math.round(14 * page.theme.textScale)

        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 16

            Label {
                objectName: "lockAppName"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.controller.appName
                font.pixelSize: 16 * page.theme.textScale
                font.weight: Font.Medium
                color: page.theme.onSurface
                Accessible.role: Accessible.Heading
            }
            Label {
                objectName: "lockRetry"
                Layout.fillWidth: true
                visible: page.controller.failed
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.controller.retryText
                color: page.theme.onSurfaceVariant
                Accessible.role: Accessible.AlertMessage
            }
            TextField {
                id: password
                objectName: "lockPassword"
                Layout.fillWidth: true
                visible: page.controller.prompt.visible
                focus: visible
                echoMode: TextInput.Password
                placeholderText: page.controller.prompt.reason
                Accessible.name: placeholderText
                onAccepted: submit.clicked()
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Escape) {
                        page.controller.prompt.cancel()
                        event.accepted = true
                    }
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                visible: page.controller.prompt.visible
                Button {
                    objectName: "lockCancel"
                    text: qsTranslate("QPlatformTheme", "Cancel")
                    onClicked: {
                        password.clear()
                        page.controller.prompt.cancel()
                    }
                }
                Button {
                    id: submit
                    objectName: "lockSubmit"
                    text: qsTranslate("QPlatformTheme", "OK")
                    highlighted: true
                    onClicked: {
                        const typed = password.text
                        password.clear()
                        page.controller.prompt.submit(typed)
                    }
                }
            }
            Button {
                id: unlockButton
                objectName: "unlockButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width
                visible: !page.controller.prompt.visible
                enabled: page.controller.canUnlock
                highlighted: true
                text: page.controller.unlockLabel
                onClicked: page.controller.unlock()
                // Material picks white on every accent; the theme's own
                // colour on primary keeps the dark theme readable.
                contentItem: RowLayout {
                    spacing: 8
                    // The icon grows with the text; the progress ring
                    // keeps its 18 pixels.
                    Item {
                        readonly property int side: Math.max(18, Math.round(18 * page.theme.textScale))
                        Layout.preferredWidth: side
                        Layout.minimumWidth: side
                        Layout.preferredHeight: side
                        Layout.minimumHeight: side
                        Layout.alignment: Qt.AlignVCenter
                        OpenPadlock {
                            objectName: "unlockIcon"
                            Accessible.ignored: true
                            anchors.fill: parent
                            visible: !page.controller.attemptRunning
                            color: page.theme.onPrimary
                        }
                        BusyIndicator {
                            objectName: "unlockProgress"
                            anchors.centerIn: parent
                            width: 18
                            height: 18
                            padding: 0
                            running: page.controller.attemptRunning
                            visible: running
                            Material.accent: page.theme.onPrimary
                        }
                    }
                    Label {
                        objectName: "unlockLabel"
                        Layout.fillWidth: true
                        text: unlockButton.text
                        font: unlockButton.font
                        color: page.theme.onPrimary
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }
}
