// One area post: its header (an alert's icon, the author, the menu), the
// flagged line, for a flagged post of someone else only "Show again" until
// it is opened, else the mutual-aid heading, the text, the voice message
// button, the received line, the linked updates, the reply button of a
// mutual-aid post and, on an own post, how far it travelled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

Rectangle {
    id: card
    required property var row
    required property var texts
    signal showAgain()
    signal chosen(string entry)
    signal reply()
    signal voice()
    readonly property color ink: row.activeAlert ? AppTheme.onErrorContainer : AppTheme.onSurface
    objectName: "area-post-" + row.id
    implicitHeight: column.implicitHeight + 32
    radius: AppTheme.cardRadius
    color: row.activeAlert ? AppTheme.errorContainer
         : (row.aid && row.ended) ? AppTheme.surfaceContainerHighest : AppTheme.surfaceContainerLow
    border.width: 1
    border.color: AppTheme.outlineVariant
    Accessible.role: Accessible.Grouping
    Accessible.name: row.author

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: card.width - 32
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Icon {
                visible: row.activeAlert
                name: row.sos ? "sos" : "warning"
                color: card.ink
                Accessible.ignored: true
            }
            NicknameText {
                Layout.fillWidth: true
                nickname: row.author
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                color: card.ink
                font.weight: Font.Medium
            }
            KitIconButton {
                id: menuButton
                objectName: "area-menu-" + row.id
                label: card.texts.actions || ""
                iconName: "more_vert"
                color: card.ink
                onClicked: menu.popup(menuButton, 0, menuButton.height)
            }
        }
        Menu {
            id: menu
            Repeater {
                model: row.menu
                MenuItem {
                    required property var modelData
                    objectName: "area-menu-" + modelData.key + "-" + card.row.id
                    text: modelData.label
                    Accessible.name: modelData.label
                    onTriggered: card.chosen(modelData.key)
                }
            }
        }
        Label {
            Layout.fillWidth: true
            visible: row.flagged
            wrapMode: Text.Wrap
            text: card.texts.flagged || ""
            color: card.ink
            font.italic: true
        }
        Label {
            visible: row.sos
            text: "SOS"
            color: card.ink
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            font.weight: Font.Bold
        }
        Label {
            objectName: "aid-heading-" + row.id
            Layout.fillWidth: true
            visible: !row.collapsed && row.aid
            text: row.aidHeading || ""
            wrapMode: Text.Wrap
            color: card.ink
            font.weight: Font.Medium
        }
        Label {
            objectName: "aid-state-" + row.id
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            visible: !row.collapsed && !!row.aidState
            text: row.aidState || ""
            color: card.ink
        }
        KitButton {
            objectName: "area-show-again-" + row.id
            visible: row.collapsed
            variant: "text"
            iconName: "visibility"
            text: card.texts.showAgain || ""
            onClicked: card.showAgain()
        }
        RowLayout {
            objectName: "area-express-" + row.id
            visible: !row.collapsed && !!row.express
            spacing: 4
            Icon {
                name: "bolt"
                color: AppTheme.primary
                Accessible.ignored: true
            }
            Label {
                text: card.texts.expressMarker || ""
                color: AppTheme.primary
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // Others' own texts carry a translation slot while a runtime exists;
        // it shows the translation, or the offer to translate, in the text's
        // place.
        Loader {
            id: translated
            objectName: "area-translation-" + row.id
            Layout.fillWidth: true
            active: !row.collapsed && !!row.translation && row.translation.mode !== "original"
            visible: active
            sourceComponent: TranslatedMessage {
                controller: row.translation
                text: row.text
                color: card.ink
            }
        }
        Label {
            objectName: "area-text-" + row.id
            Layout.fillWidth: true
            visible: !row.collapsed && !translated.active
            text: row.text
            wrapMode: Text.Wrap
            color: card.ink
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KitButton {
            objectName: "area-voice-" + row.id
            visible: !row.collapsed && !!row.voice
            variant: "tonal"
            iconName: "play_arrow"
            text: card.texts.voiceMessage || ""
            onClicked: card.voice()
        }
        Label {
            Layout.fillWidth: true
            text: row.received
            color: card.ink
            opacity: 0.8
            font.pixelSize: Math.round(12 * AppTheme.textScale)
        }
        Repeater {
            model: row.collapsed ? [] : row.updates
            Label {
                required property var modelData
                Layout.fillWidth: true
                text: modelData
                wrapMode: Text.Wrap
                color: card.ink
            }
        }
        KitButton {
            objectName: "aid-reply-" + row.id
            visible: !row.collapsed && row.replyShown
            variant: "tonal"
            iconName: "chat"
            text: card.texts.reply || ""
            enabled: !!row.replyEnabled
            onClicked: card.reply()
        }
        Label {
            Layout.fillWidth: true
            visible: !row.collapsed && row.replyShown && !!row.replyHint
            text: row.replyHint || ""
            wrapMode: Text.Wrap
            color: card.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            visible: !!row.relayed
            text: row.relayed || ""
            wrapMode: Text.Wrap
            color: card.ink
        }
        Label {
            objectName: "area-relay-" + row.id
            Layout.fillWidth: true
            visible: !!row.relay
            text: row.relay || ""
            wrapMode: Text.Wrap
            color: card.ink
            font.pixelSize: Math.round(12 * AppTheme.textScale)
        }
    }
}
