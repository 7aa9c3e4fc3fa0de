// The file dialog every screen opens: Qt Quick Dialogs' FileDialog in the
// application's colours.
//
// Without a native dialog, Qt Quick Dialogs draws its own popup, and a
// popup takes its Material colours and its palette from its window, not
// from the application's root that sets them: it drew the style's pink
// accent, and its file rows (drawn from the palette whatever the style)
// wrote the chosen row's name in the palette's white highlighted text on a
// light row. While the dialog stands, its window carries the
// application's theme, accent, foreground and the palette's text and
// highlight; they go back as the dialog goes. For a right-to-left language
// its window's content mirrors meanwhile, so that the popup in the overlay
// (beside the application root that mirrors the pages, not under it)
// mirrors too.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Controls.Material
import Ulvoxen.Kit

FileDialog {
    id: dialog
    readonly property Item windowContent: parentWindow ? parentWindow.contentItem : null
    property list<QtObject> windowDirection: [
        Binding {
            target: dialog.windowContent
            when: dialog.windowContent !== null
            property: "LayoutMirroring.enabled"
            value: Qt.application.layoutDirection === Qt.RightToLeft
        },
        Binding {
            target: dialog.windowContent
            when: dialog.windowContent !== null
            property: "LayoutMirroring.childrenInherit"
            value: true
        }
    ]
    property list<QtObject> windowColours: [
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "Material.theme"
            value: AppTheme.dark ? Material.Dark : Material.Light
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "Material.primary"
            value: AppTheme.primary
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "Material.accent"
            value: AppTheme.primary
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "Material.foreground"
            value: AppTheme.onSurface
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "Material.background"
            value: AppTheme.surfaceContainerHigh
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "palette.text"
            value: AppTheme.onSurface
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "palette.highlightedText"
            value: AppTheme.onSurface
        },
        Binding {
            target: dialog.parentWindow
            when: dialog.parentWindow !== null
            property: "palette.highlight"
            value: AppTheme.primary
        }
    ]
}
