// The actions of one private Bitchat message: the nickname, "Block this
// person?" while a block waits for its second tap, the connection notice on
// a stale sheet, one tile per action and the cancel tile. Every tile passes
// back the generation it was built under; the state refuses a stale tap.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

BottomSheet {
    id: sheet
    objectName: "bitchat-private-actions-sheet"
    required property BitchatPrivateActionsState state
    readonly property int built: state.generation

    Connections {
        target: sheet.state
        function onCloseRequested() { sheet.close() }
    }

    component ActionTile: ItemDelegate {
        id: tile
        property string key
        property string label
        property string iconName
        Layout.fillWidth: true
        implicitHeight: Math.max(48, implicitContentHeight + 16)
        Accessible.role: Accessible.Button
        Accessible.name: label
        onClicked: sheet.state.choose(key, sheet.built)
        contentItem: RowLayout {
            spacing: 16
            Icon {
                name: tile.iconName
                color: tile.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
            }
            Label {
                Layout.fillWidth: true
                text: tile.label
                color: tile.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
    }

    contentItem: Flickable {
        objectName: "bitchat-private-actions"
        Accessible.role: Accessible.Grouping
        Accessible.name: sheet.state.nickname
        // A popup lives in the window's overlay, outside the root that
        // mirrors the layout for right-to-left languages.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: actionsColumn.implicitHeight
        contentHeight: actionsColumn.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: actionsColumn
            width: parent.width
            spacing: 0
            Label {
                objectName: "bitchat-private-actions-title"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                text: sheet.state.nickname
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-private-actions-confirm"
                visible: sheet.state.confirmingBlock
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                text: sheet.state.t.confirmBlock
                color: AppTheme.onSurface
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            Label {
                objectName: "bitchat-private-actions-stale"
                visible: !sheet.state.enabled
                Layout.fillWidth: true
                text: sheet.state.t.connection
                color: AppTheme.error
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Repeater {
                model: sheet.state.actions
                delegate: ActionTile {
                    required property var modelData
                    objectName: "bitchat-private-action-" + modelData.key
                    key: modelData.key
                    label: modelData.label
                    iconName: modelData.icon
                    enabled: sheet.state.enabled
                }
            }
            Item { implicitHeight: 8 }
            ActionTile {
                objectName: "bitchat-private-action-cancel"
                key: "cancel"
                label: sheet.state.t.cancel
                iconName: "close"
            }
        }
    }
}
