// The "App lock" switch with its explanation, in the settings' security
// section; nothing at all without local authentication.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: setting
    objectName: "lockSetting"
    required property QtObject controller
    visible: controller.shown
    spacing: 4

    Switch {
        objectName: "appLockSwitch"
        Layout.fillWidth: true
        text: setting.controller.title
        checked: setting.controller.lockEnabled
        enabled: setting.controller.switchEnabled
        onToggled: {
            const wanted = checked
            // The switch keeps showing the lock's real state.
            checked = Qt.binding(() => setting.controller.lockEnabled)
            setting.controller.change(wanted)
        }
    }
    Label {
        objectName: "appLockHint"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: setting.controller.hint
    }
    Label {
        objectName: "appLockError"
        Layout.fillWidth: true
        visible: setting.controller.error
        wrapMode: Text.Wrap
        text: setting.controller.errorText
        Accessible.role: Accessible.AlertMessage
    }
}
