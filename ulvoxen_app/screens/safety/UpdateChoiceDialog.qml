// The author's update choice: a clarification while one may still be added,
// the end of the post, and a false alarm except on mutual aid. A row closes
// the dialog with its status; dismissing it chooses nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property UpdateChoiceController controller
    title: controller.title

    ColumnLayout {
        objectName: "updateChoiceDialog"
        width: parent ? parent.width : 400
        spacing: 0
        Repeater {
            model: dialog.controller.rows
            ListTile {
                required property var modelData
                objectName: "updateChoice-" + modelData.index
                Layout.fillWidth: true
                leadingIcon: modelData.icon
                title: modelData.label
                Accessible.role: Accessible.Button
                Accessible.name: title
                onClicked: {
                    dialog.routeResult = dialog.controller.statusName(modelData.index)
                    dialog.close()
                }
            }
        }
    }
}
