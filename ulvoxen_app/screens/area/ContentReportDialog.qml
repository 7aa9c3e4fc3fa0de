// The report dialog: the author, the content (not for a profile), what a
// report does, the box that also hides the author, Cancel and Report.
// While the report runs it cannot be closed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

KitDialog {
    id: dialog
    property alias content: report.content
    property alias board: report.board
    objectName: "content-report"
    title: report.texts.title || ""
    dismissible: !report.busy

    ContentReportController {
        id: report
        onDone: dialog.close()
    }

    // The body scrolls when large text leaves it less room than it needs.
    ScrollView {
        id: scroller
        width: parent ? parent.width : 480
        readonly property real room: (dialog.parent ? dialog.parent.height : 640) - dialog.topMargin
            - dialog.bottomMargin - dialog.topPadding - dialog.bottomPadding
            - (dialog.header ? dialog.header.height : 0) - (dialog.footer ? dialog.footer.height : 0)
        implicitHeight: Math.min(scrolled.implicitHeight, Math.max(120, room))
        contentWidth: availableWidth

        ColumnLayout {
            id: scrolled
            width: scroller.availableWidth
            spacing: 12
            NicknameText {
                Layout.fillWidth: true
                nickname: report.content.authorName || ""
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Layout.fillWidth: true
                visible: report.showText
                text: report.content.text || ""
                maximumLineCount: 5
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "content-report-notice"
                Layout.fillWidth: true
                text: report.noticeText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            CheckBox {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "content-report-hide-author"
                Layout.fillWidth: true
                text: report.texts.hideAuthor || ""
                checked: report.hideAuthor
                enabled: !report.busy
                Accessible.name: text
                onToggled: report.hideAuthor = checked
            }
            Label {
                Layout.fillWidth: true
                visible: !!report.content.anonymous
                text: report.texts.anonymousHint || ""
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        KitButton {
            objectName: "content-report-cancel"
            variant: "text"
            text: report.texts.cancel || ""
            enabled: !report.busy
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "content-report-submit"
            text: report.texts.report || ""
            enabled: !report.busy
            busy: report.busy
            onClicked: report.submit()
        }
        Item { Layout.preferredWidth: 16 }
    }
}
