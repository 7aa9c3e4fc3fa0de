// The application's overscroll indicator (its scroll behaviour): a vertical
// list dragged past an end glows at that edge in the theme's primary
// colour; a horizontal one shows nothing. Put it over a Flickable whose
// content stops at its bounds (boundsMovement StopAtBounds) while the pull
// is still reported (boundsBehavior DragAndOvershootBounds).
import QtQuick
import Ulvoxen.Kit

Item {
    id: glow
    // The Flickable whose pull it shows.
    property var target: null
    readonly property real topPull: target ? Math.max(0, -target.verticalOvershoot) : 0
    readonly property real bottomPull: target ? Math.max(0, target.verticalOvershoot) : 0
    enabled: false
    Accessible.ignored: true

    Rectangle {
        objectName: "scrollGlowTop"
        visible: glow.topPull > 0
        width: parent.width
        height: Math.min(glow.height / 4, 24 + glow.topPull)
        gradient: Gradient {
            GradientStop {
                objectName: "scrollGlowTopEdge"
                position: 0
                color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.3)
            }
            GradientStop { position: 1; color: "transparent" }
        }
    }
    Rectangle {
        objectName: "scrollGlowBottom"
        visible: glow.bottomPull > 0
        y: parent.height - height
        width: parent.width
        height: Math.min(glow.height / 4, 24 + glow.bottomPull)
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.rgba(AppTheme.primary.r, AppTheme.primary.g, AppTheme.primary.b, 0.3) }
        }
    }
}
