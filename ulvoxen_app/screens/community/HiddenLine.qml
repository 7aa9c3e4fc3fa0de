// One hidden thing on the community page: who (a nickname on one line), what
// it said (at most two lines), and the eye button that shows it again.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

RowLayout {
    id: line
    required property var modelData
    required property string buttonLabel
    signal activated()
    spacing: 8

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        NicknameText {
            objectName: line.objectName + "-name"
            Layout.fillWidth: true
            nickname: line.modelData.name
            elide: Text.ElideRight
            maximumLineCount: 1
            color: AppTheme.onSurface
        }
        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: line.modelData.text !== undefined ? line.modelData.text : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: AppTheme.onSurfaceVariant
        }
    }
    KitIconButton {
        objectName: line.objectName + "-show"
        label: line.buttonLabel
        iconName: "visibility"
        onClicked: line.activated()
    }
}
