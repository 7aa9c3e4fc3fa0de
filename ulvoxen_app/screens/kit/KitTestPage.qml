// A plain page for the kit's own page tests: a heading and nothing else.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

Page {
    objectName: "kitTestPage"
    title: "Kit"
    Accessible.name: title
    Label {
        anchors.centerIn: parent
        text: "Kit"
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
