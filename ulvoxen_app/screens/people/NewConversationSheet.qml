// The new-conversation sheet: one tile per way to start a conversation;
// a tile closes the sheet with its choice, a dismissal with none.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

BottomSheet {
    id: sheet
    objectName: "newConversationSheet"
    // [{key, label, icon}]
    property var tiles: []
    property var routeResult
    topPadding: 28 + 16
    bottomPadding: 16 + 16

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Repeater {
                model: sheet.tiles
                ListTile {
                    required property var modelData
                    objectName: "new-" + modelData.key
                    Layout.fillWidth: true
                    leadingIcon: modelData.icon
                    title: modelData.label
                    onClicked: {
                        sheet.routeResult = modelData.key
                        sheet.close()
                    }
                }
            }
        }
    }
}
