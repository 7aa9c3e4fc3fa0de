// The prompt to renew a lapsed conversation, laid out like an own message:
// under the newest own text the contact has not received, or at the bottom
// of the list while consent has expired (an empty message id).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Chat

Item {
    id: prompt
    required property ChatController chat
    property string uniqueId
    // Re-read when the screen's state changes.
    readonly property string shownText: { chat.renewalRequesting; chat.status; return chat.renewalText(prompt.uniqueId) }
    readonly property bool offered: { chat.renewalRequesting; chat.status; return chat.renewalOffered(prompt.uniqueId) }
    implicitHeight: box.implicitHeight + 8
    implicitWidth: parent ? parent.width : 360

    Rectangle {
        id: box
        objectName: prompt.uniqueId.length > 0 ? "renewal-prompt-" + prompt.uniqueId : "renewal-prompt"
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 4
        width: Math.min(480, prompt.width - 16)
        implicitHeight: column.implicitHeight + 24
        radius: 16
        color: AppTheme.surfaceContainerHigh
        ColumnLayout {
            id: column
            x: 12
            y: 12
            width: box.width - 24
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: prompt.shownText
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitButton {
                objectName: "renewal-ask-again"
                visible: prompt.offered
                variant: "tonal"
                Layout.minimumHeight: 48
                Layout.minimumWidth: 48
                text: prompt.chat.texts.askAgain
                enabled: !prompt.chat.renewalRequesting
                onClicked: prompt.chat.askAgain(prompt.uniqueId)
            }
        }
    }
}
