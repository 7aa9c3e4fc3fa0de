// The settings card on the automatic battery management: its title and
// explanation, and the battery status notice when it applies.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Settings

Card {
    id: card
    objectName: "batteryAutomaticInfo"
    padding: 16
    spacing: 0
    visible: batteryState.available

    BatteryNoticeController {
        id: batteryState
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Icon {
            name: "battery_saver"
            color: AppTheme.onSurfaceVariant
        }
        Label {
            objectName: "batteryAutomaticTitle"
            Layout.fillWidth: true
            text: batteryState.automaticTitle
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            color: AppTheme.onSurface
        }
    }
    Label {
        objectName: "batteryAutomaticHint"
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: batteryState.automaticHint
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
    }
    BatteryStatusNotice {
        Layout.alignment: Qt.AlignLeft
        battery: batteryState
    }
}
