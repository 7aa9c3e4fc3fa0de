// The sheet of private messages over the Internet: without a peer the
// switch, who runs the relays and the additional relay address; with a
// peer the agreement with that contact and its actions.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

BottomSheet {
    id: sheet
    property string peer
    readonly property QtObject controller: options
    height: Math.min(implicitHeight, parent ? parent.height : implicitHeight)

    PrivateInternetOptionsController {
        id: options
        peer: sheet.peer
    }

    contentItem: ScrollView {
        id: scroll
        objectName: "private-internet-options"
        // The sheet stands in the overlay, outside the root that mirrors
        // the page for a right-to-left language.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        contentWidth: availableWidth
        implicitHeight: column.implicitHeight

        ColumnLayout {
            id: column
            x: Math.max(0, (scroll.availableWidth - width) / 2)
            width: Math.min(scroll.availableWidth, 560)
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: options.title
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                visible: text.length > 0
                Layout.fillWidth: true
                text: options.onlyWhileOpenText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: "private-internet-disclosure"
                visible: text.length > 0
                Layout.fillWidth: true
                text: options.disclosureText
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
            }
            SwitchTile {
                objectName: "private-internet-global-switch"
                visible: options.globalForm && options.available
                Layout.fillWidth: true
                title: options.switchText
                switchedOn: options.enabled
                changeable: !options.busy
                onToggledTo: (value) => options.setEnabledChoice(value)
            }
            Label {
                visible: options.peerBlockShown && text.length > 0
                Layout.fillWidth: true
                text: options.expiryText
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "private-internet-status"
                visible: options.peerBlockShown && text.length > 0
                Layout.fillWidth: true
                text: options.statusText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: options.proposalRelays
                TextEdit {
                    required property string modelData
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    text: modelData
                    horizontalAlignment: Text.AlignLeft
                    LayoutMirroring.enabled: false
                    color: AppTheme.onSurface
                    Accessible.name: text
                }
            }
            KitButton {
                objectName: "private-internet-conversation-allow"
                visible: options.allowText.length > 0
                text: options.allowText
                enabled: !options.busy
                onClicked: options.allow()
            }
            KitButton {
                objectName: "private-internet-conversation-stop"
                visible: options.stopShown
                variant: "text"
                text: options.stopText
                enabled: !options.busy
                onClicked: options.stop()
            }
            Label {
                objectName: "private-internet-error"
                visible: options.failed
                Layout.fillWidth: true
                text: options.errorText
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            ExpansionTile {
                objectName: "private-internet-learn-more"
                Layout.fillWidth: true
                title: options.learnMoreText
                expanded: !options.available

                Repeater {
                    model: options.learnMoreParagraphs
                    Label {
                        required property string modelData
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        text: modelData
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurfaceVariant
                    }
                }
                ColumnLayout {
                    visible: options.relayControlsShown
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 8
                    Label {
                        text: options.relayCaption
                        font.weight: Font.Medium
                        Accessible.ignored: true
                    }
                    OutlinedTextField {
                        id: relay
                        objectName: "private-internet-relay-address"
                        Layout.fillWidth: true
                        label: options.relayCaption
                        maximumLength: 512
                        helperText: "wss://relay.example.org"
                        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        errorText: options.relayError
                        text: options.relayText
                        onTextChanged: options.relayText = text
                        LayoutMirroring.enabled: false
                    }
                    RowLayout {
                        spacing: 8
                        KitButton {
                            objectName: "private-internet-relay-save"
                            variant: "outlined"
                            text: options.saveText
                            enabled: !options.busy
                            onClicked: options.saveRelay()
                        }
                        KitButton {
                            objectName: "private-internet-relay-remove"
                            visible: options.removeShown
                            variant: "text"
                            text: options.removeText
                            enabled: !options.busy
                            onClicked: options.removeRelay()
                        }
                    }
                }
            }
        }
    }
}
