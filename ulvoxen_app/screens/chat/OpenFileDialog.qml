// The file and picture picker of a conversation's attachment menu:
// QuickConversationPickers creates one per request, sets its title and
// filters, opens it and takes its single answer.
import QtQuick
import QtQuick.Dialogs
import Ulvoxen.Kit

KitFileDialog {
    fileMode: FileDialog.OpenFile
}
