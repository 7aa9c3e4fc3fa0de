// The SOS sends still pending or failed: one row per send with its state and
// a button that abandons it, the storage sentence while the SOS records
// cannot be read or saved, and Close and Retry. SosPendingController keeps
// it current and decides whether Retry is enabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

KitDialog {
    id: dialog
    required property SosPendingController controller
    readonly property var t: controller.texts
    title: t.title

    ScrollView {
        objectName: "sosPendingDialog"
        width: parent ? parent.width : 480
        implicitHeight: Math.min(column.implicitHeight, dialog.parent ? dialog.parent.height * 0.5 : 420)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: dialog.t.pending
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
            }
            Label {
                objectName: "sosPendingStorage"
                Layout.fillWidth: true
                visible: dialog.controller.storageTrouble
                text: dialog.t.storage
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Repeater {
                model: dialog.controller.rows
                ListTile {
                    required property var modelData
                    objectName: "sosPending-" + modelData.id
                    Layout.fillWidth: true
                    tappable: false
                    title: modelData.title
                    subtitle: modelData.state
                    Accessible.name: title + ", " + subtitle
                    trailingWidth: KitLayout.trailingIcon
                    trailing: KitIconButton {
                        objectName: "sosPendingAbandon-" + modelData.id
                        iconName: "close"
                        label: dialog.t.abandon
                        onClicked: dialog.controller.abandon(modelData.id)
                    }
                }
            }
        }
    }

    footer: DialogActions {
        KitButton {
            objectName: "sosPendingClose"
            variant: "text"
            text: dialog.t.close
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "sosPendingRetry"
            text: dialog.t.retry
            enabled: dialog.controller.retryEnabled
            onClicked: dialog.controller.retry()
        }
    }
}
