// The first-run screens' frame: a scrolling page whose content is a centred
// column at most `maximumWidth` wide with 24 of inner margin, its children
// stretched across it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

Page {
    id: frame
    property real maximumWidth: 560
    default property alias content: column.data
    background: Rectangle { color: AppTheme.pageBackground }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        // The content stays at its bounds; the pull shows as the glow.
        boundsBehavior: Flickable.DragAndOvershootBounds
        boundsMovement: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (scroll.contentHeight - implicitHeight) / 2)
            width: Math.min(scroll.width, frame.maximumWidth) - 48
            spacing: 0
        }
    }
    ScrollGlow {
        objectName: "onboardingGlow"
        anchors.fill: scroll
        target: scroll
    }
}
