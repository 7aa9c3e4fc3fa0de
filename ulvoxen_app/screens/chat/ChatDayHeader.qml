// The local day above its oldest loaded message, a header for readers;
// empty on every other message.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit

Item {
    id: header
    property string text
    property string key
    visible: text.length > 0
    implicitHeight: visible ? label.implicitHeight + 16 : 0
    Label {
        id: label
        objectName: header.visible ? header.key : ""
        anchors.centerIn: parent
        width: Math.min(implicitWidth, header.width - 32)
        text: header.text
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        font.weight: Font.Medium
        color: AppTheme.onSurface
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
