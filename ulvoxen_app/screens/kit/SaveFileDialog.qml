// The save-file dialog of exports. QuickSaveFileDialog creates one per
// request, sets its title, accept label, folder, suggested file and filters,
// opens it and takes its single answer: accepted with the chosen file, or
// rejected.
import QtQuick
import QtQuick.Dialogs
import Ulvoxen.Kit

KitFileDialog {
    fileMode: FileDialog.SaveFile
}
