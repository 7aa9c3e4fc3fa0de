// The one QR view of the application: an image for screen readers named by
// its description, the code a centred square whose side is the smallest of
// the width, the height and 320, black on white whatever the theme.
import QtQuick
import Ulvoxen.Kit

Item {
    id: view
    property alias text: painter.text
    required property string description
    implicitWidth: 320
    implicitHeight: 320
    Accessible.role: Accessible.Graphic
    Accessible.name: description

    PortableQrPainter {
        id: painter
        objectName: "portableQrPainter"
        readonly property real squareSide: Math.min(view.width, view.height, 320)
        width: squareSide
        height: squareSide
        anchors.centerIn: parent
        Accessible.ignored: true
    }
}
