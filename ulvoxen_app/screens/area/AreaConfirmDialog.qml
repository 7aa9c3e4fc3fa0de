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
    // The body scrolls when large text leaves it less room than it needs.
    ScrollView {
        id: scroller
        width: parent ? parent.width : 480
        readonly property real room: (dialog.parent ? dialog.parent.height : 640) - dialog.topMargin
            - dialog.bottomMargin - dialog.topPadding - dialog.bottomPadding
            - (dialog.header ? dialog.header.height : 0) - (dialog.footer ? dialog.footer.height : 0)
        implicitHeight: Math.min(scrolled.implicitHeight, Math.max(120, room))
        contentWidth: availableWidth

        Label {
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            id: scrolled
            width: scroller.availableWidth
            text: dialog.body
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
        }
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
