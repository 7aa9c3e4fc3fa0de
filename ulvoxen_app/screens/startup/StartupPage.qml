// The start-up screen: the application icon, "Opening Ulvoxen…" announced to
// screen readers, and a progress indicator. It has no controls.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Ulvoxen.Kit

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
        // The content stays at its bounds; the pull shows as the glow.
        Component.onCompleted: {
            contentItem.boundsBehavior = Flickable.DragAndOvershootBounds
            contentItem.boundsMovement = Flickable.StopAtBounds
        }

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
                    id: opening
                    objectName: "startupOpening"
                    Layout.topMargin: 24
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.controller.openingText
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                LiveRegion {
                    target: opening
                    text: page.controller.openingText
                }
                ProgressRing {
                    objectName: "startupProgress"
                    Layout.topMargin: 20
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 40
                    Layout.preferredHeight: 40
                }
            }
        }
    }

    ScrollGlow {
        objectName: "startupGlow"
        anchors.fill: scroll
        target: scroll.contentItem
    }
}
