// The dialog of one pending connection request: a close button at the end
// of the first line and the pairing card, scrolling when the window is too
// low. Its owner closes it, with every dialog opened from it, when the
// request is no longer pending.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

Popup {
    id: dialog
    objectName: "pairingDialog"
    required property QtObject request
    property QtObject scope: null
    property var routeResult
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(560, (parent ? parent.width : 584) - 24)
    height: Math.min(implicitHeight, (parent ? parent.height : 800) - 32)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    padding: 0
    enter: Transition {}
    exit: Transition {}
    background: Rectangle {
        color: AppTheme.surfaceContainerHigh
        radius: 28
    }

    contentItem: ColumnLayout {
        objectName: "pairingDialogContent"
        spacing: 0
        KitIconButton {
            objectName: "pairingDialogClose"
            Layout.alignment: Qt.AlignRight
            label: card.controller.closeLabel
            iconName: "close"
            onClicked: dialog.close()
        }
        Flickable {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: card.implicitHeight + 12
            clip: true
            contentWidth: width
            contentHeight: card.implicitHeight + 12
            boundsBehavior: Flickable.StopAtBounds
            PairingCard {
                id: card
                x: 12
                width: scroll.width - 24
                request: dialog.request
                scope: dialog.scope
            }
        }
    }
}
