// The frame the start-up and failure screens share: the stock Material
// colours for the theme mode and contrast the shell read at start-up, the
// page background, and right-to-left mirroring. It reads no service.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Pane {
    id: frame
    required property QtObject inputs
    padding: 0

    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Material.theme: inputs.themeMode === "dark" ? Material.Dark
                  : inputs.themeMode === "light" ? Material.Light : Material.System
    Material.foreground: inputs.highContrast ? (Material.theme === Material.Dark ? "#FFFFFF" : "#000000")
                                             : undefined
    Behavior on Material.background { ColorAnimation { duration: 200 } }
}
