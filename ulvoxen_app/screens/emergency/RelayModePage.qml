// Relay mode: the hint, the state card with the switch, the three relay
// counters and the host's hint. Every rule is RelayModeController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Emergency

Page {
    id: page
    objectName: "relayModePage"
    required property RelayModeController controller
    readonly property var t: controller.texts
    title: t.title
    Accessible.role: Accessible.Pane
    Accessible.name: t.title
    background: Rectangle { color: AppTheme.pageBackground }

    header: TopBar {
        title: page.t.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
    }

    component Counter: Card {
        id: counter
        property string icon
        property string label
        property string value
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ": " + value
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Icon { name: counter.icon; color: AppTheme.primary }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    Layout.fillWidth: true
                    text: counter.label
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.ignored: true
                }
                Label {
                    objectName: counter.objectName + "-value"
                    Layout.fillWidth: true
                    text: counter.value
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(24 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.ignored: true
                }
            }
        }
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
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: page.t.hint
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Card {
                objectName: "relayModeState"
                Layout.fillWidth: true
                Accessible.role: Accessible.AlertMessage
                Accessible.name: page.controller.stateText
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon {
                        objectName: "relayModeStateIcon"
                        name: page.controller.stateIcon
                        color: AppTheme.primary
                    }
                    Label {
                        objectName: "relayModeStateText"
                        Layout.fillWidth: true
                        text: page.controller.stateText
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        font.weight: Font.Medium
                        color: AppTheme.onSurface
                        Accessible.ignored: true
                    }
                }
            }
            KitButton {
                objectName: "relayModeSwitch"
                Layout.fillWidth: true
                text: page.controller.switchLabel
                busy: page.controller.switchIcon === "progress"
                iconName: page.controller.switchIcon === "progress" ? "" : page.controller.switchIcon
                enabled: page.controller.switchEnabled
                Accessible.name: text
                onClicked: page.controller.toggle()
            }
            Counter {
                objectName: "relayModeNeighbours"
                icon: "people"
                label: page.t.neighbours
                value: page.controller.neighbours
            }
            Counter {
                objectName: "relayModeForwarded"
                icon: "swap_horiz"
                label: page.t.forwarded
                value: page.controller.forwarded
            }
            Counter {
                objectName: "relayModeStorage"
                icon: "storage"
                label: page.t.queue
                value: page.controller.storage
            }
            Label {
                Layout.fillWidth: true
                text: page.t.sinceStart
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "relayModeBatteryHelp"
                visible: page.controller.batteryHelp
                Layout.fillWidth: true
                text: page.t.batteryHelp
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitButton {
                objectName: "relayModeBatterySettings"
                visible: page.controller.batteryHelp
                variant: "outlined"
                iconName: "settings"
                text: page.t.settings
                Accessible.name: text
                onClicked: page.controller.openBatterySettings()
            }
            Label {
                objectName: "relayModeDesktopHint"
                visible: !page.controller.batteryHelp
                Layout.fillWidth: true
                text: page.t.desktopHint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
