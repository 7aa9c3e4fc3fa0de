// The preview of a quoted message: in the composer with a remove button,
// inside a bubble without one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

Rectangle {
    id: quote
    objectName: "quoted-message"
    property var text: undefined
    property bool compact: false
    property bool removable: false
    signal removeRequested()
    readonly property string shownText: ConversationViews.quoteText(quote.text)
    color: AppTheme.surfaceContainerHigh
    radius: 8
    implicitHeight: Math.max(body.implicitHeight + 16, quote.removable ? 48 : 0)
    implicitWidth: 240
    Accessible.role: Accessible.StaticText
    Accessible.name: shownText

    Rectangle {
        width: 3
        height: parent.height
        color: AppTheme.primary
        anchors.left: parent.left
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 11
        spacing: 4
        Label {
            id: body
            objectName: "quoted-message-text"
            Layout.fillWidth: true
            text: quote.shownText
            maximumLineCount: ConversationViews.quoteLines(quote.compact, quote.removable)
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
        }
        KitIconButton {
            objectName: "quoted-message-remove"
            visible: quote.removable
            label: ConversationViews.removeQuoteLabel()
            iconName: "close"
            onClicked: quote.removeRequested()
        }
    }
}
