// The start-up screen: the application icon, "Opening Ulvoxen…" announced to
// screen readers, and a progress indicator. It has no controls.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

StartupFrame {
    id: page
    objectName: "startupPage"
    required property QtObject controller
    inputs: controller
    Accessible.role: Accessible.Pane
    Accessible.name: controller.openingText

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        Item {
            width: scroll.availableWidth
            height: Math.max(scroll.availableHeight, column.implicitHeight + 48)

            ColumnLayout {
                id: column
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480 - 48)
                spacing: 0

                StartupIcon {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 96
                    Layout.preferredHeight: 96
                    Accessible.ignored: true
                }
                Label {
                    objectName: "startupOpening"
                    Layout.topMargin: 24
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.controller.openingText
                    font.pixelSize: 22
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: "live"
                }
                BusyIndicator {
                    objectName: "startupProgress"
                    Layout.topMargin: 20
                    Layout.alignment: Qt.AlignHCenter
                    running: true
                    Accessible.ignored: true
                }
            }
        }
    }
}
