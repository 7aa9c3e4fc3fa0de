// The bottom sheet that holds the poll form; it closes when the form's work
// is done.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Conversation

BottomSheet {
    id: sheet
    objectName: "group-poll-sheet"
    required property GroupPollFormModel model
    property var routeResult
    implicitHeight: 640

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.close() }
    }

    contentItem: GroupPollForm {
        model: sheet.model
        background: null
    }
}
