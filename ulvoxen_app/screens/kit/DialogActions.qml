// A dialog's buttons, in a row at its end edge with the dialog's margins.
import QtQuick
import QtQuick.Layouts
import Ulvoxen.Kit

Item {
    default property alias actions: row.data
    implicitHeight: row.implicitHeight + 16
    implicitWidth: row.implicitWidth + 32
    RowLayout {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.top: parent.top
        spacing: 8
    }
}
