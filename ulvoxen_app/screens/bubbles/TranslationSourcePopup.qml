// The choice of a text's original language as a modal bottom sheet: it
// closes with the tapped language's tag, and with nothing when dismissed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

BottomSheet {
    id: sheet
    objectName: "translation-source-popup"
    required property var choices
    required property var texts
    property var routeResult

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
        TranslationSourceChoices {
            id: content
            width: scroll.width
            model: sheet.choices
            texts: sheet.texts
            onChosen: tag => {
                sheet.routeResult = tag
                sheet.close()
            }
        }
    }
}
