// The compact notice that discovery runs less often to save energy: a
// rounded box only as wide as its battery-saver icon and title, in the error
// colours on a very low battery and the highest container's otherwise (the
// theme has no secondary container role). Screen
// readers hear it as one live region of its title and hint.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Settings

Item {
    id: notice
    objectName: "batteryStatusNotice"
    // A host that reads the battery already may hand its controller in.
    property QtObject battery: own
    visible: battery.noticeShown
    implicitWidth: visible ? box.implicitWidth : 0
    implicitHeight: visible ? box.implicitHeight + 12 : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: battery.noticeTitle + ". " + battery.noticeHint

    BatteryNoticeController {
        id: own
    }

    Rectangle {
        id: box
        y: 12
        implicitWidth: row.implicitWidth + 24
        implicitHeight: row.implicitHeight + 16
        width: implicitWidth
        height: implicitHeight
        radius: 12
        color: notice.battery.critical ? AppTheme.errorContainer : AppTheme.surfaceContainerHighest
        readonly property color ink: notice.battery.critical ? AppTheme.onErrorContainer : AppTheme.onSurface

        RowLayout {
            id: row
            x: 12
            y: 8
            spacing: 8
            Icon {
                name: "battery_saver"
                size: 20
                color: box.ink
            }
            Label {
                objectName: "batteryStatusTitle"
                text: notice.battery.noticeTitle
                color: box.ink
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.ignored: true
            }
        }
        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered
        ToolTip.text: notice.battery.noticeHint
    }
}
