// Wraps the application content: while the contact access policy cannot be
// read or saved, the content stays in place but takes no input and a full
// page covers it with the storage failure and a retry.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

Item {
    id: attention
    objectName: "contactPolicyAttention"
    default property alias content: holder.data
    readonly property QtObject controller: policy

    ContactPolicyAttentionController { id: policy }

    Item {
        id: holder
        anchors.fill: parent
        enabled: !policy.covered
        Accessible.ignored: policy.covered
    }

    Rectangle {
        objectName: "storageUnavailable"
        anchors.fill: parent
        visible: policy.covered
        color: AppTheme.pageBackground
        Accessible.role: Accessible.AlertMessage
        Accessible.name: policy.title
        // Takes every tap, so that nothing below reacts.
        MouseArea { anchors.fill: parent }
        Flickable {
            id: scroll
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 48)
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: column
                width: Math.min(scroll.width - 48, 520)
                x: (scroll.width - width) / 2
                y: Math.max(24, (scroll.height - implicitHeight) / 2)
                spacing: 16
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "lock"
                    size: 48
                    color: AppTheme.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: policy.title
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    Layout.fillWidth: true
                    text: policy.body
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
                KitButton {
                    objectName: "storageRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: policy.retryLabel
                    enabled: !policy.retrying
                    onClicked: policy.retry()
                }
            }
        }
    }
}
