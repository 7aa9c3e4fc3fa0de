// The quick-message picker: the twelve phrases in one or two columns, then,
// once one is chosen, the phrase with its undo and send buttons. The undo
// window and every rule are ExpressPickerController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

KitDialog {
    id: picker
    objectName: "expressPicker"
    required property ExpressPickerController controller
    readonly property var t: controller.texts
    dismissible: true

    Connections {
        target: picker.controller
        function onFinished(code) {
            picker.routeResult = code
            picker.close()
        }
        function onChanged() {
            if (picker.controller.pending) Qt.callLater(() => {
                picker.controller.laidOut(pendingView.height <= scroller.height)
            })
        }
    }

    ScrollView {
        id: scroller
        objectName: "expressScroller"
        width: parent.width
        implicitHeight: Math.min(content.implicitHeight, 480)
        contentWidth: availableWidth

        ColumnLayout {
            id: content
            width: scroller.availableWidth
            spacing: 8

            RowLayout {
                visible: !picker.controller.pending
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: picker.t.title
                    elide: Text.ElideRight
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                KitIconButton {
                    objectName: "expressClose"
                    iconName: "close"
                    label: picker.t.close
                    onClicked: picker.close()
                }
            }
            Label {
                visible: !picker.controller.pending && text.length > 0
                Layout.fillWidth: true
                text: picker.t.recipients
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                visible: !picker.controller.pending
                Layout.fillWidth: true
                text: picker.t.hint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            GridLayout {
                id: grid
                visible: !picker.controller.pending
                Layout.fillWidth: true
                columns: widest.width * 2 + 64 + 8 <= content.width ? 2 : 1
                columnSpacing: 8
                rowSpacing: 8
                TextMetrics {
                    id: widest
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.weight: Font.DemiBold
                    text: {
                        let longest = ""
                        for (const phrase of picker.controller.phrases) {
                            if (phrase.text.length > longest.length) longest = phrase.text
                        }
                        return longest
                    }
                }
                Repeater {
                    model: picker.controller.phrases
                    KitButton {
                        required property var modelData
                        objectName: modelData.key
                        variant: "outlined"
                        text: modelData.text
                        Layout.fillWidth: true
                        Layout.minimumHeight: 48
                        Layout.preferredWidth: grid.columns === 2 ? (content.width - 8) / 2 : content.width
                        onClicked: picker.controller.choose(modelData.code)
                    }
                }
            }
            ColumnLayout {
                id: pendingView
                objectName: "expressPending"
                visible: picker.controller.pending
                Layout.fillWidth: true
                spacing: 0
                KitButton {
                    objectName: "expressCancel"
                    variant: "text"
                    text: picker.t.cancel
                    onClicked: picker.controller.cancel()
                }
                Label {
                    objectName: "expressStatus"
                    Layout.fillWidth: true
                    text: picker.controller.status + "\n" + picker.controller.pendingText
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                KitButton {
                    objectName: "expressSend"
                    Layout.topMargin: 16
                    variant: "filled"
                    text: picker.t.send
                    onClicked: picker.controller.send()
                }
            }
        }
    }
}
