// The frame the start-up and failure screens share: the kit's theme made
// from the theme mode and contrast the shell read at start-up (the shell
// installs it on the screen's engine), the page background with the theme
// changes animated over 200 ms, and right-to-left mirroring. It reads no
// service.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Ulvoxen.Kit

Pane {
    id: frame
    required property QtObject inputs
    padding: 0

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.foreground: AppTheme.onSurface
    font.pixelSize: Math.round(14 * AppTheme.textScale)

    background: Rectangle {
        color: AppTheme.pageBackground
        Behavior on color { ColorAnimation { duration: 200 } }
    }
}
