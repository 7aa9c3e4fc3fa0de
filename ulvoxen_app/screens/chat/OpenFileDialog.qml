// The file and picture picker of a conversation's attachment menu:
// QuickConversationPickers creates one per request, sets its title and
// filters, opens it and takes its single answer.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Dialogs
import Ulvoxen.Kit

FileDialog {
    fileMode: FileDialog.OpenFile
    // Without a native dialog the picker is a popup in the window's overlay,
    // outside the application root whose Material colours the pages take:
    // the picker hands it these as it opens.
    readonly property var popupMaterial: ({
        theme: AppTheme.dark ? Material.Dark : Material.Light,
        primary: AppTheme.primary,
        accent: AppTheme.primary,
        foreground: AppTheme.onSurface,
        background: AppTheme.surface
    })
}
