// One recording's card (recordingSummary gives what it says): the contact's
// name over the date, or the date alone as the title; then the duration
// (left to right in every language), the size and the state; then the
// actions given to it, in a wrapping row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    // As recordingSummary writes it: name, date, duration, size, state.
    property var summary: ({})
    default property alias actions: actionRow.data
    readonly property bool named: (summary.name || "").length > 0

    NicknameText {
        objectName: "recordingSummaryName"
        Layout.fillWidth: true
        visible: card.named
        nickname: card.summary.name || ""
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        font.weight: Font.Medium
        color: AppTheme.onSurface
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "recordingSummaryDate"
        Layout.fillWidth: true
        text: card.summary.date || ""
        font.pixelSize: Math.round((card.named ? 14 : 16) * AppTheme.textScale)
        font.weight: card.named ? Font.Normal : Font.Medium
        color: card.named ? AppTheme.onSurfaceVariant : AppTheme.onSurface
        wrapMode: Text.Wrap
        Accessible.role: card.named ? Accessible.StaticText : Accessible.Heading
        Accessible.name: text
    }
    Flow {
        Layout.fillWidth: true
        spacing: 12
        Label {
            objectName: "recordingSummaryDuration"
            visible: text.length > 0
            text: card.summary.duration || ""
            // A time reads from left to right in every language.
            LayoutMirroring.enabled: false
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Label {
            objectName: "recordingSummarySize"
            visible: text.length > 0
            text: card.summary.size || ""
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Label {
            objectName: "recordingSummaryState"
            visible: text.length > 0
            text: card.summary.state || ""
            color: AppTheme.primary
            Accessible.name: text
        }
    }
    Flow {
        id: actionRow
        objectName: "recordingSummaryActions"
        Layout.fillWidth: true
        visible: children.length > 0
        spacing: 8
    }
}
