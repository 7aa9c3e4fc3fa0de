// Mirrors a popup for right-to-left languages, as the application root
// mirrors the pages. A popup's item lives in the window's overlay, beside
// the root rather than under it, so it inherits no mirroring from there:
// without this a dialog's title, body, rows and buttons stayed left to right.
import QtQuick
// The templates' type: every style's Popup and Dialog derive from it.
import QtQuick.Templates as T

QtObject {
    id: direction
    required property T.Popup popup
    // The item the popup's background, header, content and footer sit in.
    readonly property Item popupItem: popup.contentItem ? popup.contentItem.parent : null
    readonly property bool rightToLeft: Qt.application.layoutDirection === Qt.RightToLeft
    property list<QtObject> bindings: [
        Binding {
            target: direction.popupItem
            when: direction.popupItem !== null
            property: "LayoutMirroring.enabled"
            value: direction.rightToLeft
        },
        Binding {
            target: direction.popupItem
            when: direction.popupItem !== null
            property: "LayoutMirroring.childrenInherit"
            value: true
        }
    ]
}
