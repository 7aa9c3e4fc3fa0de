// The request of a Bitchat peer who wrote first: who asks, what they wrote,
// what Bitchat is, and Block, Reject and Accept. The buttons carry the
// generation and the request they were built under; the state drops a tap
// whose captured values are gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Flickable {
    id: view
    objectName: "bitchatRequestView"
    required property BitchatRequestViewState state
    readonly property var t: state.t
    contentWidth: width
    contentHeight: column.implicitHeight + 48
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    ScrollBar.vertical: ScrollBar {}

    Text {
        id: buttonMeasure
        visible: false
        font.pixelSize: Math.round(15 * AppTheme.textScale)
        font.weight: Font.Medium
    }
    readonly property bool buttonsStacked: state.stacked(column.width, buttonMeasure.font)

    ColumnLayout {
        id: column
        x: (view.width - width) / 2
        y: 24
        width: Math.min(view.width - 32, 720)
        spacing: 12

        Label {
            objectName: "bitchatRequestHeading"
            Layout.fillWidth: true
            text: view.state.heading
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            color: AppTheme.onSurface
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            objectName: "bitchatRequestVerified"
            Layout.fillWidth: true
            text: view.t.verified
            color: AppTheme.onSurfaceVariant
            font.pixelSize: Math.round(15 * AppTheme.textScale)
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Rectangle {
            objectName: "bitchatRequestBody"
            Layout.fillWidth: true
            implicitHeight: bodyLines.implicitHeight + 24
            radius: 12
            border.color: AppTheme.outlineVariant
            color: AppTheme.surfaceContainerLow
            // The box reads as one label, the whole body.
            Accessible.role: Accessible.StaticText
            Accessible.name: view.state.body
            ColumnLayout {
                id: bodyLines
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 2
                Repeater {
                    model: view.state.lines
                    delegate: Text {
                        required property var modelData
                        Layout.fillWidth: true
                        text: modelData.text
                        color: AppTheme.onSurface
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        wrapMode: Text.Wrap
                        LayoutMirroring.enabled: false
                        horizontalAlignment: modelData.rtl ? Text.AlignRight : Text.AlignLeft
                        Accessible.ignored: true
                    }
                }
            }
        }
        Label {
            objectName: "bitchatRequestNotice"
            Layout.fillWidth: true
            text: view.t.notice
            color: AppTheme.onSurfaceVariant
            font.pixelSize: Math.round(15 * AppTheme.textScale)
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        ExpansionTile {
            objectName: "bitchatRequestLearnMore"
            Layout.fillWidth: true
            title: view.t.learnMore
            leadingIcon: "info"
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: view.t.external
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    Accessible.name: text
                }
                Label {
                    Layout.fillWidth: true
                    text: view.t.details
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    Accessible.name: text
                }
            }
        }
        Label {
            objectName: "bitchatRequestStatus"
            visible: text.length > 0
            Layout.fillWidth: true
            text: view.state.statusText
            color: AppTheme.onSurface
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        GridLayout {
            objectName: "bitchatRequestButtons"
            visible: view.state.buttonsShown
            Layout.fillWidth: !view.buttonsStacked
            Layout.alignment: view.buttonsStacked ? Qt.AlignLeft : Qt.AlignRight
            Layout.preferredWidth: view.buttonsStacked ? column.width : implicitWidth
            columns: view.buttonsStacked ? 1 : 3
            columnSpacing: 8
            rowSpacing: 8
            readonly property int builtGeneration: view.state.generation
            readonly property int builtRequest: view.state.requestSerial
            Repeater {
                model: [
                    { key: "block", label: view.t.block, variant: "outlined" },
                    { key: "refuse", label: view.t.reject, variant: "outlined" },
                    { key: "accept", label: view.t.accept, variant: "filled" }
                ]
                KitButton {
                    required property var modelData
                    objectName: "bitchatRequest-" + modelData.key
                    Layout.fillWidth: view.buttonsStacked
                    Layout.minimumHeight: 48
                    Layout.minimumWidth: view.buttonsStacked ? 0 : 48
                    variant: modelData.variant
                    text: modelData.label
                    enabled: view.state.answerable
                    Accessible.name: text
                    onClicked: view.state.chooseAction(modelData.key, parent.builtGeneration, parent.builtRequest)
                }
            }
        }
    }
}
