// A simple alert pushed as a dialog route: a title, a scrolling body and the
// given actions in their order; a tap outside never closes it. Each action
// closes it with its key as the route's result (showAlertDialogBox).
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

KitDialog {
    id: alert
    objectName: "alertDialog"
    property string text
    // [{key, label, variant}] in order; variant as KitButton's.
    property var actions: []
    dismissible: false

    ScrollView {
        width: parent.width
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        Label {
            id: body
            objectName: "alertText"
            width: parent.width
            text: alert.text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: alert.title.length > 0 ? alert.title + ": " + alert.text : alert.text
        }
    }

    footer: DialogActions {
        Repeater {
            model: alert.actions
            KitButton {
                required property var modelData
                objectName: "alertAction-" + modelData.key
                variant: modelData.variant !== undefined ? modelData.variant : "text"
                text: modelData.label
                onClicked: {
                    alert.routeResult = modelData.key
                    alert.close()
                }
            }
        }
    }
}
