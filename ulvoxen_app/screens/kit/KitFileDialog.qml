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
// highlight; they go back as the dialog goes.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Controls.Material
import Ulvoxen.Kit

FileDialog {
    id: dialog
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
