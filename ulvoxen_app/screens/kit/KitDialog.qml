// The kit's modal dialog: a tap outside does not close it, Escape does
// unless `dismissible` is off; at most 560 wide, inset 16 from the sides
// and 24 from the top and bottom; a scrolling body. `routeResult` is what its
// route settles with when it closes. It mirrors for right-to-left
// languages; its title wraps between words only, and shrinks (never below
// the body's size) when one word alone is wider than the dialog, eliding
// that word only if it is still too wide.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Controls.Material

Dialog {
    id: dialog
    property bool dismissible: true
    property var routeResult
    modal: true
    // A popup in the overlay takes its style from the window, not from the
    // application root that sets the theme's colours: without these its stock
    // controls (radio buttons, switches, fields) draw in Material's own pink.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    anchors.centerIn: Overlay.overlay
    // Sized by the item it is made in (the route host fills the window) from
    // its first layout on: a width first guessed and then squeezed to the
    // window re-wraps the texts while the height is being set, which the
    // engine drops as a binding loop, leaving the dialog the wrong height.
    width: Math.min(560, (parent ? parent.width : Overlay.overlay ? Overlay.overlay.width : 592) - 32)
    closePolicy: dismissible ? Popup.CloseOnEscape : Popup.NoAutoClose
    // Keys go to the dialog from its opening on (Escape closes only a
    // focused popup), to its first control where it has one.
    focus: true
    onOpened: {
        const first = contentItem.nextItemInFocusChain(true)
        if (first && dialog.contentItem !== first)
            first.forceActiveFocus(Qt.TabFocusReason)
    }
    topMargin: 24
    bottomMargin: 24
    // Shown and gone at once: no transition runs on the wall clock, so a
    // closed dialog is gone in the same turn for a test as for a screen
    // reader.
    enter: Transition {}
    exit: Transition {}
    PopupDirection { popup: dialog }
    background: Rectangle {
        color: AppTheme.surfaceContainerHigh
        radius: 28
    }
    header: Label {
        id: heading
        objectName: "dialogTitle"
        // Text.Wrap broke a word that alone was wider than the line
        // ("announce-ment" at text scale 2 on a phone).
        readonly property var fit: KitLayout.fitWords(dialog.title, dialog.font, Math.round(22 * AppTheme.textScale),
                                                      Math.round(16 * AppTheme.textScale), availableWidth)
        visible: dialog.title.length > 0
        text: fit.text
        padding: 24
        bottomPadding: 0
        wrapMode: Text.WordWrap
        // At the start edge, which a right-to-left layout mirrors, whatever
        // the direction of the title's own text.
        horizontalAlignment: Text.AlignLeft
        font.pixelSize: fit.pixelSize
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: dialog.title
    }
}
