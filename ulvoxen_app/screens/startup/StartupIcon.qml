// The application icon at 96 × 96; the image carries its rounded corners.
import QtQuick

Image {
    objectName: "startupIcon"
    width: 96
    height: 96
    sourceSize: Qt.size(192, 192)
    source: "qrc:/assets/branding/store-icon.png"
    fillMode: Image.PreserveAspectFit
    smooth: true
}
