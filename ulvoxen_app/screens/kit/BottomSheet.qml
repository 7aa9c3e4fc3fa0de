// A modal bottom sheet: a popup in the overlay along the bottom edge, at most
// 600 wide and centred, with a drag handle; its content fills it. It
// mirrors for right-to-left languages.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Controls.Material

Popup {
    id: sheet
    parent: Overlay.overlay
    // A popup in the overlay takes its style from the window, not from the
    // application root that sets the theme's colours: without these its stock
    // controls (radio buttons, switches, fields) draw in Material's own pink.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    // The overlay's width, but never wider than 600.
    modal: true
    readonly property real maximumWidth: 600
    width: Math.min(parent ? parent.width : maximumWidth, maximumWidth)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: Math.min(implicitHeight, parent ? parent.height * 0.9 : implicitHeight)
    topPadding: 28
    leftPadding: 16
    rightPadding: 16
    bottomPadding: 16
    enter: Transition {}
    exit: Transition {}
    PopupDirection { popup: sheet }
    background: Rectangle {
        color: AppTheme.surfaceContainerLow
        radius: 28
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 12
            width: 32
            height: 4
            radius: 2
            color: AppTheme.onSurfaceVariant
            opacity: 0.4
        }
    }
}
