// The large code of the verification page: one centred line while the
// display text fits, else lines of at most three characters; a screen
// reader reads the digits one by one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

ColumnLayout {
    id: code
    objectName: "verificationCode"
    required property QtObject controller
    readonly property var lines: (controller.code, controller.codeLines(width, AppTheme.textScale))
    spacing: 0
    Accessible.role: Accessible.StaticText
    Accessible.name: controller.spokenCode
    Repeater {
        model: code.lines
        Label {
            required property string modelData
            objectName: "verificationCodeLine"
            Layout.fillWidth: true
            text: modelData
            horizontalAlignment: Text.AlignHCenter
            LayoutMirroring.enabled: false
            font.pixelSize: Math.round(45 * AppTheme.textScale)
            font.weight: Font.DemiBold
            font.letterSpacing: 4
            color: AppTheme.onSurface
            Accessible.ignored: true
        }
    }
}
