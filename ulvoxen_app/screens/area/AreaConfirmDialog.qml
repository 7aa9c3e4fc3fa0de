// The confirmation every public action shares: Cancel or Continue; closing
// it any other way counts as Cancel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    property string body
    property string cancelText
    property string continueText
    property bool answered: false
    signal answer(bool continued)
    objectName: "area-confirm"
    onOpened: answered = false
    onClosed: if (!answered) dialog.answer(false)
    Label {
        width: dialog.availableWidth
        text: dialog.body
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        KitButton {
            objectName: "area-confirm-cancel"
            variant: "text"
            text: dialog.cancelText
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "area-confirm-continue"
            text: dialog.continueText
            onClicked: {
                dialog.answered = true
                dialog.close()
                dialog.answer(true)
            }
        }
        Item { Layout.preferredWidth: 16 }
    }
}
