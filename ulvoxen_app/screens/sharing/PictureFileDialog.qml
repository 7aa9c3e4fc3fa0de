// The picture picker of the invitation page: QuickPicturePicker creates one
// per request, sets its folder and filters, opens it and takes its single
// answer: accepted with the chosen file, or rejected.
import QtQuick
import QtQuick.Dialogs
import Ulvoxen.Kit

KitFileDialog {
    fileMode: FileDialog.OpenFile
}
