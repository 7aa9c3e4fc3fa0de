// A circular progress mark drawn on a canvas (the software renderer draws
// it, unlike the Material indicator's shader); decorative, hidden from
// screen readers. Indeterminate while `value` is negative.
import QtQuick
import Ulvoxen.Kit

Item {
    id: ring
    property color color: AppTheme.primary
    property real strokeWidth: 4
    property real value: -1
    property bool running: true
    implicitWidth: 48
    implicitHeight: 48
    Accessible.ignored: true

    Canvas {
        id: canvas
        anchors.fill: parent
        property real turn: 0
        onPaint: {
            const context = getContext("2d")
            context.reset()
            const radius = Math.min(width, height) / 2 - ring.strokeWidth / 2
            context.lineWidth = ring.strokeWidth
            context.strokeStyle = ring.color
            context.lineCap = "round"
            context.beginPath()
            if (ring.value >= 0) {
                context.arc(width / 2, height / 2, radius, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * Math.min(1, ring.value))
            } else {
                const start = turn * 2 * Math.PI
                context.arc(width / 2, height / 2, radius, start, start + 1.5 * Math.PI)
            }
            context.stroke()
        }
        onTurnChanged: requestPaint()
        NumberAnimation on turn {
            running: ring.running && ring.visible && ring.value < 0
            from: 0
            to: 1
            duration: 1200
            loops: Animation.Infinite
        }
    }
    onValueChanged: canvas.requestPaint()
    onColorChanged: canvas.requestPaint()
}
