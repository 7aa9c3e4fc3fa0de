// The frame of the social profile's editing sheets: a bottom sheet that may
// take the full height, its title as a heading, a gap of 16 and the content
// in one scrolling column, inset 16 (and the keyboard at the bottom). A
// sheet closes with `finish(value)`, which `chosen` reports; dismissed, it
// reports nothing, and nothing changes.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

BottomSheet {
    id: sheet
    property string title
    default property alias content: column.data
    signal chosen(var value)
    readonly property SocialSheets rules: SocialSheets {}
    topPadding: 28
    bottomPadding: 16 + (Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function finish(value) {
        sheet.chosen(value)
        sheet.close()
    }

    contentItem: Flickable {
        id: scroll
        // The overlay is outside the root that mirrors right-to-left layouts.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: frame.implicitHeight
        contentWidth: width
        contentHeight: frame.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: frame
            width: scroll.width
            spacing: 16
            Label {
                objectName: "socialSheetTitle"
                Layout.fillWidth: true
                text: sheet.title
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ColumnLayout {
                id: column
                Layout.fillWidth: true
                spacing: 0
            }
        }
    }
}
