// The modal loader: the whole window dimmed to half black with a progress
// ring in the primary colour. A tap outside does not close it; only its
// owner does.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit

Popup {
    id: overlay
    objectName: "loadingOverlay"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Overlay.overlay ? Overlay.overlay.width : 0
    height: Overlay.overlay ? Overlay.overlay.height : 0
    padding: 0
    enter: Transition {}
    exit: Transition {}
    Overlay.modal: Item {}
    background: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.5)
    }
    contentItem: Item {
        ProgressRing {
            anchors.centerIn: parent
            color: AppTheme.primary
        }
    }
}
