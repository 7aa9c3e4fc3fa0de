// The picture picker of the profile transfer page: QuickTransferPicker
// creates one per request, opens it and takes its single answer.
import QtQuick
import QtQuick.Dialogs
import Ulvoxen.Kit

KitFileDialog {
    fileMode: FileDialog.OpenFile
}
