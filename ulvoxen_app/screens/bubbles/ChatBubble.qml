// One private message of a one-to-one conversation: the quote, the SOS
// heading, the express marker, the content by kind (text with its translation,
// or file), the reactions, the shared location, the SOS author updates and the delayed
// alert hint, then the time, the delivery state and the retry button. A
// received message stands at the start with its menu button after it, a
// sent one at the end with the button before it. Every rule comes from
// its ChatBubbleController.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bubbles

Item {
    id: bubble
    objectName: "message-actions-" + controller.uniqueId
    required property ChatBubbleController controller
    readonly property var t: controller.texts
    readonly property color background: controller.colourRole === "sos" ? AppTheme.errorContainer
                                        : controller.colourRole === "sent" ? AppPalette.sentBubble
                                        : AppTheme.surfaceContainerHigh
    readonly property color ink: controller.colourRole === "sos" ? AppTheme.onErrorContainer
                                 : controller.colourRole === "sent" ? AppPalette.onSentBubble
                                 : AppTheme.onSurface
    implicitWidth: parent ? parent.width : 360
    implicitHeight: line.implicitHeight + 8
    Component.onCompleted: controller.setView(bubble)

    // Named by its message, so that each bubble (and its menu button, which
    // carries the toolkit's show-menu label) is told from the others.
    Accessible.role: Accessible.Grouping
    Accessible.name: bubble.controller.summary
    Accessible.description: bubble.t.showMenu
    Accessible.onPressAction: bubble.controller.showContextMenu()

    RowLayout {
        id: line
        x: 8
        width: parent.width - 16
        y: 4
        layoutDirection: bubble.controller.sent ? Qt.RightToLeft : Qt.LeftToRight
        spacing: 4

        Rectangle {
            id: body
            Layout.maximumWidth: bubble.controller.maxWidth(line.width)
            Layout.preferredWidth: Math.min(bubble.controller.maxWidth(line.width),
                                            Math.max(content.implicitWidth, 120) + 24)
            implicitHeight: content.implicitHeight + 24
            radius: 16
            color: bubble.background

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: bubble.controller.showContextMenu()
            }
            TapHandler {
                onLongPressed: bubble.controller.showContextMenu()
            }

            ColumnLayout {
                id: content
                x: 12
                y: 12
                width: body.width - 24
                spacing: 4

                QuotedMessage {
                    Layout.fillWidth: true
                    visible: bubble.controller.hasQuote
                    text: bubble.controller.quote
                }
                Label {
                    objectName: "chat-bubble-sos"
                    visible: bubble.controller.sos
                    text: bubble.t.sos
                    color: bubble.ink
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.bold: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                ExpressMarker {
                    visible: bubble.controller.express
                    labelText: bubble.t.express
                    markerColor: bubble.ink
                }
                // A received language pack stands instead of its file.
                Loader {
                    objectName: "chat-bubble-pack-install"
                    Layout.fillWidth: true
                    active: bubble.controller.packInstall !== null
                    visible: active
                    sourceComponent: TranslationTransferCard {
                        controller: bubble.controller.packInstall
                        color: bubble.ink
                    }
                }
                Loader {
                    objectName: "chat-bubble-file"
                    Layout.fillWidth: true
                    active: bubble.controller.packInstall === null && bubble.controller.fileMessage
                            && bubble.controller.fileBubble !== null
                    visible: active
                    sourceComponent: FileBubble {
                        controller: bubble.controller.fileBubble
                        foreground: bubble.ink
                    }
                }
                // A received text that can be translated shows its
                // original through the translated view, which offers the
                // translation and the switch back to the original.
                Loader {
                    id: translated
                    objectName: "chat-bubble-translation"
                    Layout.fillWidth: true
                    active: bubble.controller.packInstall === null && !bubble.controller.fileMessage
                            && bubble.controller.translation !== null
                            && bubble.controller.translation.mode !== "original"
                    visible: active
                    sourceComponent: TranslatedMessage {
                        controller: bubble.controller.translation
                        text: bubble.controller.text
                        color: bubble.ink
                    }
                }
                TextEdit {
                    objectName: "chat-bubble-text"
                    Layout.fillWidth: true
                    visible: bubble.controller.packInstall === null && !bubble.controller.fileMessage
                             && !translated.active && text.length > 0
                    text: bubble.controller.text
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    color: bubble.ink
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "chat-bubble-pack-mismatch"
                    Layout.fillWidth: true
                    visible: bubble.controller.packMismatch
                    text: bubble.t.packMismatch
                    wrapMode: Text.Wrap
                    color: bubble.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // A contact's request for a language pack this device holds.
                Loader {
                    objectName: "chat-bubble-pack-share"
                    Layout.fillWidth: true
                    active: bubble.controller.packShare !== null
                    visible: active
                    sourceComponent: TranslationTransferCard {
                        controller: bubble.controller.packShare
                        color: bubble.ink
                    }
                }
                MessageReactions {
                    Layout.fillWidth: true
                    choices: bubble.controller.reactions
                    pending: bubble.controller.reactionPending
                    textColor: bubble.ink
                }
                LocationPointCard {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: bubble.controller.location.latitudeE7 !== undefined
                    location: bubble.controller.location
                    tint: bubble.ink
                    onColour: bubble.controller.colourRole === "sent"
                }
                Repeater {
                    model: bubble.controller.authorUpdates
                    delegate: AuthorUpdateView {
                        required property var modelData
                        Layout.fillWidth: true
                        status: modelData.status
                        at: modelData.at
                        text: modelData.text
                        tint: bubble.ink
                    }
                }
                Label {
                    objectName: "chat-bubble-delayed"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    visible: bubble.controller.delayedHint
                    text: bubble.t.delayed
                    wrapMode: Text.Wrap
                    color: bubble.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 6
                    Label {
                        objectName: "chat-bubble-time"
                        text: bubble.controller.timeText
                        color: bubble.ink
                        font.pixelSize: Math.round(11 * AppTheme.textScale)
                        ToolTip.visible: timeHover.hovered
                        ToolTip.text: bubble.controller.timeTooltip
                        Accessible.role: Accessible.StaticText
                        Accessible.name: bubble.controller.timeTooltip
                        HoverHandler { id: timeHover }
                    }
                    MessageStatusIndicator {
                        status: bubble.controller.status
                        shown: bubble.controller.statusShown
                        color: bubble.ink
                    }
                    KitButton {
                        objectName: "chat-bubble-retry"
                        visible: bubble.controller.retryShown
                        variant: "text"
                        iconName: "refresh"
                        text: bubble.t.retry
                        enabled: !bubble.controller.busy
                        onClicked: bubble.controller.retry()
                    }
                }
            }
        }

        KitIconButton {
            objectName: "chat-bubble-menu"
            Layout.alignment: Qt.AlignTop
            label: bubble.t.showMenu
            Accessible.description: bubble.controller.summary
            iconName: "more_vert"
            enabled: !bubble.controller.busy
            onClicked: {
                if (bubble.controller.hasReactions)
                    bubble.controller.showContextMenu()
                else
                    menu.popup()
            }
            Menu {
                id: menu
                Repeater {
                    model: bubble.controller.actions
                    delegate: MenuItem {
                        required property var modelData
                        objectName: "chat-bubble-menu-" + modelData.name
                        text: modelData.label
                        height: 48
                        Accessible.name: modelData.label
                        onTriggered: bubble.controller.select(modelData.name)
                    }
                }
            }
        }
        Item { Layout.fillWidth: true }
    }
}
