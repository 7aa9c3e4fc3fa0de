// An open padlock, drawn on a 24-unit grid and scaled to the item's size:
// the body with its keyhole, and the shackle lifted with its left leg free.
import QtQuick
import QtQuick.Shapes

Item {
    id: icon
    property color color: "black"
    implicitWidth: 24
    implicitHeight: 24

    Shape {
        width: 24
        height: 24
        transform: Scale {
            xScale: icon.width / 24
            yScale: icon.height / 24
        }
        // The shackle: up from the body's right side, over, and down to
        // end in the air.
        ShapePath {
            strokeColor: icon.color
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            startX: 16; startY: 11
            PathLine { x: 16; y: 6.5 }
            PathArc { x: 8; y: 6.5; radiusX: 4; radiusY: 4; direction: PathArc.Counterclockwise }
            PathLine { x: 8; y: 8 }
        }
        // The body, outlined.
        ShapePath {
            strokeColor: icon.color
            strokeWidth: 2
            fillColor: "transparent"
            joinStyle: ShapePath.RoundJoin
            startX: 7; startY: 11
            PathLine { x: 17; y: 11 }
            PathArc { x: 19; y: 13; radiusX: 2; radiusY: 2 }
            PathLine { x: 19; y: 19 }
            PathArc { x: 17; y: 21; radiusX: 2; radiusY: 2 }
            PathLine { x: 7; y: 21 }
            PathArc { x: 5; y: 19; radiusX: 2; radiusY: 2 }
            PathLine { x: 5; y: 13 }
            PathArc { x: 7; y: 11; radiusX: 2; radiusY: 2 }
        }
        // The keyhole: a round head and its slot.
        ShapePath {
            strokeColor: "transparent"
            fillColor: icon.color
            startX: 12; startY: 14
            PathArc { x: 12; y: 17; radiusX: 1.5; radiusY: 1.5 }
            PathArc { x: 12; y: 14; radiusX: 1.5; radiusY: 1.5 }
        }
        ShapePath {
            strokeColor: icon.color
            strokeWidth: 1.5
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            startX: 12; startY: 16
            PathLine { x: 12; y: 18.5 }
        }
    }
}
