// The conversation's translation sheet as a modal bottom sheet: it closes
// with {source} once a choice was saved ("" when automatic translation was
// switched off), and with nothing when dismissed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

BottomSheet {
    id: sheet
    objectName: "conversation-translation-popup"
    required property ConversationTranslationSheetController controller
    property var routeResult

    Connections {
        target: sheet.controller
        function onCloseRequested(result) {
            sheet.routeResult = result
            sheet.close()
        }
    }

    contentItem: Flickable {
        id: scroll
        // A popup lives in the window's overlay, outside the root that
        // mirrors the layout for right-to-left languages.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: content.implicitHeight
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ConversationTranslationSheet {
            id: content
            width: scroll.width
            controller: sheet.controller
        }
    }
}
