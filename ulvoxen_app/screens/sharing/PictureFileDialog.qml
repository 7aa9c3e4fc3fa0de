// The picture picker of the invitation page: QuickPicturePicker creates one
// per request, sets its folder and filters, opens it and takes its single
// answer: accepted with the chosen file, or rejected.
//
// Without a native dialog, Qt Quick Dialogs draws its own popup, which
// takes its Material colours and palette from its window, not from the
// application's root: while the dialog stands, its window carries the
// application's theme, accent, foreground and the palette's text and
// highlight; they go back as the dialog goes.
import QtQuick
import QtQuick.Dialogs
import QtQuick.Controls.Material
import Ulvoxen.Kit

FileDialog {
    id: dialog
    fileMode: FileDialog.OpenFile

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
