// The connection self-test: the local checks, the exchange with a second
// phone and the optional relay test, one row after another as
// SelfTestScreenController lists them; every rule is the controller's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Emergency

Page {
    id: page
    objectName: "selfTestPage"
    required property SelfTestScreenController controller
    readonly property var t: controller ? controller.texts : ({title: "", tooltip: "", back: ""})
    title: t.title
    Accessible.role: Accessible.Pane
    Accessible.name: t.title
    Accessible.description: t.tooltip
    background: Rectangle { color: AppTheme.pageBackground }

    header: TopBar {
        title: page.t.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
        ToolTip.text: page.t.tooltip
        ToolTip.visible: titleHover.hovered
        HoverHandler { id: titleHover }
    }

    // The checks are taken once the first frame is drawn.
    Timer {
        interval: 0
        running: true
        onTriggered: page.controller.shown()
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(body.width, 800) - 32
            spacing: 8

            Repeater {
                model: page.controller ? page.controller.rowModel : null
                delegate: Loader {
                    id: row
                    required property string kind
                    required property string key
                    required property string label
                    required property string text
                    required property bool ok
                    required property string variant
                    required property bool active
                    // The row's values under the names the components read.
                    readonly property var modelData: ({kind: kind, key: key, label: label, text: text, ok: ok,
                                                       variant: variant, enabled: active})
                    objectName: key
                    Layout.fillWidth: true
                    sourceComponent: kind === "line" ? lineRow
                        : kind === "button" ? buttonRow
                        : kind === "progress" ? progressRow
                        : kind === "divider" ? dividerRow
                        : textRow
                    Component {
                        id: textRow
                        Label {
                            objectName: row.modelData.key + "-text"
                            text: row.modelData.text
                            wrapMode: Text.Wrap
                            color: row.modelData.kind === "small" ? AppTheme.onSurfaceVariant : AppTheme.onSurface
                            font.pixelSize: Math.round((row.modelData.kind === "heading" ? 20
                                : row.modelData.kind === "success" ? 24
                                : row.modelData.kind === "small" ? 12 : 14) * AppTheme.textScale)
                            font.weight: row.modelData.kind === "heading" || row.modelData.kind === "success"
                                ? Font.DemiBold : Font.Normal
                            Accessible.role: row.modelData.kind === "heading" ? Accessible.Heading
                                : row.modelData.kind === "success" ? Accessible.AlertMessage : Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    Component {
                        id: lineRow
                        RowLayout {
                            spacing: 12
                            Accessible.role: Accessible.StaticText
                            Accessible.name: row.modelData.label + ": " + row.modelData.text
                            Icon {
                                name: row.modelData.ok ? "check_circle" : "info_outline"
                                color: row.modelData.ok ? AppTheme.primary : AppTheme.onSurfaceVariant
                                Accessible.ignored: true
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    Layout.fillWidth: true
                                    text: row.modelData.label
                                    wrapMode: Text.Wrap
                                    font.weight: Font.DemiBold
                                    color: AppTheme.onSurface
                                    Accessible.ignored: true
                                }
                                Label {
                                    objectName: row.modelData.key + "-text"
                                    Layout.fillWidth: true
                                    text: row.modelData.text
                                    wrapMode: Text.Wrap
                                    color: AppTheme.onSurfaceVariant
                                    Accessible.ignored: true
                                }
                            }
                        }
                    }
                    Component {
                        id: buttonRow
                        Item {
                            implicitHeight: button.implicitHeight
                            KitButton {
                                id: button
                                objectName: row.modelData.key + "-button"
                                anchors.left: parent.left
                                width: Math.min(implicitWidth, parent.width)
                                wraps: true
                                variant: row.modelData.variant
                                text: row.modelData.label
                                enabled: row.modelData.enabled
                                Accessible.name: text
                                onClicked: page.controller.act(row.modelData.key)
                            }
                        }
                    }
                    Component {
                        id: progressRow
                        ProgressBar {
                            indeterminate: true
                            Accessible.name: page.t.title
                        }
                    }
                    Component {
                        id: dividerRow
                        Rectangle {
                            implicitHeight: 1
                            color: AppTheme.outlineVariant
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }
}
