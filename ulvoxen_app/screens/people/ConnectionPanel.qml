// The connection panel, a bottom sheet: how this device can be reached
// without internet (Bluetooth and Local Wi-Fi with their actions) and, under
// "Advanced", the diagnostics page, joining an address and sharing this
// device's own. The controller decides every text and button; the sheet
// scrolls as a whole and keeps clear of the keyboard.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

BottomSheet {
    id: sheet
    objectName: "connectionPanel"
    property bool focusNearby: false
    property var routeResult
    readonly property QtObject controller: panel
    readonly property var t: panel.texts

    ConnectionPanelController {
        id: panel
        onJoined: sheet.close()
        onCloseRequested: sheet.close()
    }

    contentItem: Flickable {
        id: scroll
        objectName: "connectionPanelScroll"
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight + Qt.inputMethod.keyboardRectangle.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "connectionPanelTitle"
                    Layout.fillWidth: true
                    text: sheet.t.title
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                KitIconButton {
                    objectName: "connectionPanelClose"
                    label: sheet.t.close
                    iconName: "close"
                    onClicked: sheet.close()
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 12
                text: sheet.t.automatic
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: "temporaryIdentityNotice"
                visible: panel.temporaryIdentity
                Layout.fillWidth: true
                Layout.topMargin: 12
                text: sheet.t.temporaryIdentity
                wrapMode: Text.Wrap
                color: AppTheme.error
            }
            ListTile {
                objectName: "bluetoothRow"
                Layout.fillWidth: true
                Layout.topMargin: 16
                tappable: false
                leadingIcon: "bluetooth"
                title: sheet.t.bluetooth
                subtitle: panel.bluetoothSubtitle
            }
            KitButton {
                objectName: "bluetoothAction"
                visible: panel.bluetoothButton.length > 0
                variant: "text"
                text: panel.bluetoothButton
                onClicked: panel.retryBluetooth()
            }
            ListTile {
                objectName: "localWifiRow"
                Layout.fillWidth: true
                tappable: false
                leadingIcon: "wifi"
                title: sheet.t.localWifi
                subtitle: panel.wifiSubtitle
            }
            KitButton {
                objectName: "wifiAction"
                visible: panel.wifiButton
                variant: "text"
                iconName: "wifi"
                text: sheet.t.enableWifi
                onClicked: panel.openWifiSettings()
            }
            Label {
                objectName: "connectionFailed"
                visible: panel.failed
                Layout.fillWidth: true
                text: sheet.t.failed
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            ExpansionTile {
                objectName: "advancedConnections"
                Layout.fillWidth: true
                title: sheet.t.advanced
                expanded: sheet.focusNearby
                ListTile {
                    objectName: "connectionDiagnostics"
                    Layout.fillWidth: true
                    leadingIcon: "health_and_safety"
                    title: sheet.t.diagnostics
                    onClicked: panel.openDiagnostics()
                }
                OutlinedTextField {
                    id: address
                    objectName: "connectionAddress"
                    Layout.fillWidth: true
                    Layout.topMargin: 20
                    label: sheet.t.address
                    helperText: "192.168.1.10:45821"
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    LayoutMirroring.enabled: false
                    onAccepted: sheet.join()
                }
                KitButton {
                    objectName: "connectionJoin"
                    Layout.topMargin: 12
                    text: sheet.t.join
                    iconName: "link"
                    busy: panel.joining
                    enabled: !panel.joining
                    onClicked: sheet.join()
                }
                Label {
                    objectName: "connectionJoinFailed"
                    visible: panel.joinFailed
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    text: sheet.t.unavailable
                    wrapMode: Text.Wrap
                    color: AppTheme.error
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    text: sheet.t.share
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    text: sheet.t.shareHint
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
                Repeater {
                    model: panel.addresses
                    RowLayout {
                        required property string modelData
                        required property int index
                        Layout.fillWidth: true
                        TextEdit {
                            objectName: "sharedAddress-" + index
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            text: modelData
                            wrapMode: TextEdit.WrapAnywhere
                            color: AppTheme.onSurface
                            font.pixelSize: Math.round(14 * AppTheme.textScale)
                            LayoutMirroring.enabled: false
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        KitIconButton {
                            objectName: "copyAddress-" + index
                            label: sheet.t.share
                            iconName: "content_copy"
                            onClicked: panel.copy(modelData)
                        }
                    }
                }
                KitButton {
                    objectName: "connectionShare"
                    visible: panel.shareButton
                    variant: "text"
                    text: sheet.t.share
                    onClicked: panel.share()
                }
                SwitchTile {
                    objectName: "backgroundDiscovery"
                    visible: panel.backgroundSwitch
                    Layout.fillWidth: true
                    title: sheet.t.background
                    subtitle: sheet.t.backgroundHint
                    switchedOn: panel.backgroundAllowed
                    onToggledTo: (value) => panel.setBackgroundAllowed(value)
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 16
                text: sheet.t.meshStatus
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
        }
    }

    function join() {
        if (address.text.trim().length === 0)
            return
        address.input.focus = false
        panel.join(address.text)
    }
}
