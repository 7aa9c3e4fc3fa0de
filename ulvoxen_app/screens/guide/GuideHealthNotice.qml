// The health notice: the guide does not replace medical advice, and the
// region's emergency numbers, each set apart left to right.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Rectangle {
    id: notice
    property string text
    property int pixelSize: Math.round(14 * AppTheme.textScale)
    implicitHeight: label.implicitHeight + 24
    radius: 12
    color: AppTheme.surfaceContainerHigh
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
        Icon {
            id: icon
            name: "health_and_safety"
            color: AppTheme.onSurfaceVariant
        }
        Label {
            id: label
            objectName: notice.objectName.length > 0 ? notice.objectName + "-text" : "guideHealthNoticeText"
            width: parent.width - icon.width - 8
            text: notice.text
            wrapMode: Text.Wrap
            font.pixelSize: notice.pixelSize
            color: AppTheme.onSurfaceVariant
            Accessible.ignored: true
        }
    }
}
