// A segmented choice of a few labelled segments, 48 high, without check
// marks; `current` is the chosen index, each segment has a tooltip.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

Row {
    id: segments
    // [{label, tooltip}]
    property var model: []
    property int current: 0
    signal chosen(int index)
    height: 48
    Repeater {
        model: segments.model
        AbstractButton {
            id: segment
            required property var modelData
            required property int index
            width: segments.width / Math.max(1, segments.model.length)
            height: 48
            text: modelData.label
            enabled: segments.enabled
            // Screen readers hear the segment's own checked state; a tap
            // must not flip it, the current segment does.
            checkable: true
            checked: segments.current === index
            onToggled: checked = Qt.binding(() => segments.current === segment.index)
            Accessible.role: Accessible.RadioButton
            Accessible.name: modelData.label
            Accessible.description: modelData.tooltip
            ToolTip.visible: hovered && modelData.tooltip.length > 0
            ToolTip.text: modelData.tooltip
            onClicked: segments.chosen(index)
            background: Rectangle {
                color: segments.current === segment.index ? AppTheme.surfaceContainerHighest : "transparent"
                border.width: 1
                border.color: AppTheme.outline
                radius: 0
            }
            contentItem: Text {
                text: segment.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: segment.enabled ? AppTheme.onSurface : AppTheme.outline
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }
}
