// The context sheet of a message: the reaction picker when reactions can
// be sent, then one row per action. It closes with {reaction} or {action}.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

BottomSheet {
    id: sheet
    objectName: "message-actions-sheet"
    property var actions: []
    property bool showPicker: false
    property int current: -1
    property var routeResult

    contentItem: ColumnLayout {
        // A popup lives in the window's overlay, outside the root that
        // mirrors the layout for right-to-left languages.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        spacing: 0
        MessageReactionPicker {
            objectName: "message-actions-picker"
            Layout.fillWidth: true
            visible: sheet.showPicker
            current: sheet.current
            onChosen: choice => {
                sheet.routeResult = {reaction: choice}
                sheet.close()
            }
        }
        Repeater {
            model: sheet.actions
            delegate: ItemDelegate {
                required property var modelData
                objectName: "message-action-" + modelData.name
                Layout.fillWidth: true
                implicitHeight: Math.max(48, implicitContentHeight + 16)
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                onClicked: {
                    sheet.routeResult = {action: modelData.name}
                    sheet.close()
                }
                contentItem: RowLayout {
                    spacing: 16
                    Icon {
                        name: modelData.icon
                        color: modelData.danger ? AppTheme.error : AppTheme.onSurface
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.label
                        color: modelData.danger ? AppTheme.error : AppTheme.onSurface
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
}
