// The notice board: "New notice" while notices can be read (enabled while
// they can be published), the invisible-mode hint, one card per notice
// (urgent first, then newest), the editor sheet and the confirmations of
// the card actions. Inactive, it shows and reads nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

Item {
    id: board
    objectName: "noticeBoardPage"
    property bool active: false
    readonly property QtObject controller: notices
    readonly property var t: notices.texts

    NoticeBoardController {
        id: notices
        objectName: "noticeBoardController"
        active: board.active
        onConfirmationChanged: {
            if (notices.confirming && !confirmDialog.visible) confirmDialog.open()
            if (!notices.confirming && confirmDialog.visible) confirmDialog.close()
        }
        onReportRequested: (content) => {
            reportDialog.content = content
            reportDialog.open()
        }
    }

    ListView {
        id: list
        objectName: "notice-list"
        // At most 720 wide, centred.
        width: Math.min(parent.width, 752)
        height: parent.height
        anchors.horizontalCenter: parent.horizontalCenter
        visible: board.active
        clip: true
        model: notices.notices
        spacing: 8
        readonly property real sideMargin: 16
        header: ColumnLayout {
            x: list.sideMargin
            width: list.width - 2 * list.sideMargin
            spacing: 8
            Item { Layout.preferredHeight: 8 }
            KitButton {
                objectName: "notice-new"
                visible: notices.showNewButton
                iconName: "add"
                text: board.t.newNotice || ""
                enabled: notices.newEnabled
                onClicked: {
                    editorLoader.active = true
                    editorLoader.item.open()
                }
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                visible: notices.showInvisibleHint
                text: board.t.invisible || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "notice-empty"
                Layout.fillWidth: true
                visible: list.count === 0
                horizontalAlignment: Text.AlignHCenter
                text: board.t.empty || ""
                color: AppTheme.onSurfaceVariant
            }
        }
        delegate: NoticeCard {
            x: list.sideMargin
            width: list.width - 2 * list.sideMargin
            texts: board.t
            onShowAgain: notices.showAgain(row.id)
            onChosen: (action) => notices.act(row.id, action)
        }
    }

    // A new editor for each opening; the sheet is sized by the board.
    Loader {
        id: editorLoader
        anchors.fill: parent
        active: false
        sourceComponent: NoticeEditorSheet {
            board: notices
            onClosed: editorLoader.active = false
        }
    }

    KitDialog {
        id: confirmDialog
        objectName: "notice-confirm"
        title: notices.confirmTitle
        onClosed: notices.cancelConfirmation()
        ColumnLayout {
            width: confirmDialog.availableWidth
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                text: notices.confirmMessage
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "notice-confirm-failed"
                Layout.fillWidth: true
                visible: notices.confirmFailed
                text: board.t.error || ""
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            KitButton {
                objectName: "notice-confirm-cancel"
                variant: "text"
                text: board.t.cancel || ""
                onClicked: confirmDialog.close()
            }
            KitButton {
                objectName: "notice-confirm-apply"
                text: notices.confirmLabel
                enabled: !notices.confirmBusy
                busy: notices.confirmBusy
                onClicked: notices.apply()
            }
            Item { Layout.preferredWidth: 16 }
        }
    }

    ContentReportDialog {
        id: reportDialog
        board: notices
    }
}
