// "Before sending": the numbered parts a long Bitchat text leaves as, each
// in its own outlined card laid out in the direction of its first strong
// character, with "Cancel" and "Send". The buttons carry the generation
// they were built under; BitchatTextPreviewScreen drops a tap whose
// generation is gone (the application went to the background meanwhile).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatTextPreviewPage"
    required property BitchatTextPreviewScreen controller
    title: controller.heading
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.heading

    header: TopBar {
        objectName: "bitchatTextPreviewBar"
        showBack: true
        backLabel: page.controller.cancelText
        onBack: page.controller.cancel(page.controller.generation)
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 24
            width: Math.min(body.width - 32, 720)
            spacing: 12

            Label {
                objectName: "bitchatTextPreviewHeading"
                Layout.fillWidth: true
                text: page.controller.heading
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: page.controller.parts
                delegate: Rectangle {
                    id: partBox
                    required property string modelData
                    required property int index
                    objectName: "bitchatTextPreviewPart-" + index
                    Layout.fillWidth: true
                    implicitHeight: partText.implicitHeight + 24
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: AppTheme.outline
                    TextEdit {
                        id: partText
                        objectName: "bitchatTextPreviewPartText-" + partBox.index
                        x: 12
                        y: 12
                        width: partBox.width - 24
                        text: partBox.modelData
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: AppTheme.onSurface
                        selectionColor: AppTheme.primary
                        selectedTextColor: AppTheme.onPrimary
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        horizontalAlignment: page.controller.rightToLeft[partBox.index] === true
                                             ? TextEdit.AlignRight : TextEdit.AlignLeft
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Label {
                objectName: "bitchatTextPreviewBlank"
                Layout.fillWidth: true
                visible: page.controller.blank
                text: page.controller.blankText
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                KitButton {
                    objectName: "bitchatTextPreviewCancel"
                    readonly property int builtUnder: page.controller.generation
                    variant: "text"
                    text: page.controller.cancelText
                    onClicked: page.controller.cancel(builtUnder)
                }
                KitButton {
                    objectName: "bitchatTextPreviewSend"
                    readonly property int builtUnder: page.controller.generation
                    text: page.controller.sendText
                    enabled: !page.controller.blank
                    busy: page.controller.sending
                    onClicked: page.controller.send(builtUnder)
                }
            }
        }
    }
}
