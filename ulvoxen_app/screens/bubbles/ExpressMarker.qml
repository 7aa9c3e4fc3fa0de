// The small label that marks an express message inside a bubble.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit

Label {
    id: marker
    objectName: "express-marker"
    property color markerColor: AppTheme.onSurface
    property string labelText
    text: labelText
    color: markerColor
    font.pixelSize: Math.round(11 * AppTheme.textScale)
    font.weight: Font.Medium
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
