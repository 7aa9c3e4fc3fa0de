// The temporary Wi-Fi question and its help variants: the title, the text
// and the buttons in their order, each closing the dialog with its answer.
// The sharing-network variant stacks its buttons across the width.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    objectName: "hotspotDialog"
    property string text
    // [{key, label, variant, answer}]
    property var buttons: []
    property bool stacked: false
    dismissible: true

    ScrollView {
        width: parent.width
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentWidth: availableWidth
        Label {
            id: body
            objectName: "hotspotText"
            width: parent.width
            text: dialog.text
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
        }
    }

    footer: GridLayout {
        columns: dialog.stacked ? 1 : dialog.buttons.length + 1
        columnSpacing: 8
        rowSpacing: 8
        Item {
            visible: !dialog.stacked
            Layout.fillWidth: true
        }
        Repeater {
            model: dialog.buttons
            KitButton {
                required property var modelData
                objectName: "hotspot-" + modelData.key
                variant: modelData.variant
                text: modelData.label
                Layout.fillWidth: dialog.stacked
                Layout.leftMargin: dialog.stacked ? 24 : 0
                Layout.rightMargin: dialog.stacked ? 24 : 8
                Layout.bottomMargin: 8
                onClicked: {
                    dialog.routeResult = modelData.answer
                    dialog.close()
                }
            }
        }
    }
}
