// The "Receive file" button under a large incoming file; disabled while its
// consent flow runs.
import QtQuick
import Ulvoxen.Kit
import Ulvoxen.Conversation

KitButton {
    id: action
    objectName: "largeFileReceive"
    required property LargeFileReceiveModel model
    variant: "text"
    iconName: "file_download"
    text: action.model.label
    enabled: !action.model.busy
    onClicked: action.model.press()
}
