// One notice: the author and the menu, for a flagged notice only "Show
// again" until opened, else urgency, category, title and text; the expiry.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Card {
    id: card
    required property var row
    required property var texts
    signal showAgain()
    signal chosen(string action)
    objectName: "notice-" + row.id
    Accessible.role: Accessible.Grouping
    Accessible.name: row.collapsed ? row.author : row.title

    RowLayout {
        Layout.fillWidth: true
        NicknameText {
            Layout.fillWidth: true
            nickname: card.row.author
            elide: Text.ElideRight
            color: AppTheme.onSurface
            font.weight: Font.Medium
        }
        KitIconButton {
            id: menuButton
            objectName: "notice-menu-" + card.row.id
            label: card.texts.actions || ""
            iconName: "more_vert"
            onClicked: menu.popup(menuButton, 0, menuButton.height)
        }
    }
    Menu {
        id: menu
        Repeater {
            model: card.row.menu
            MenuItem {
                required property var modelData
                objectName: "notice-menu-" + modelData.key + "-" + card.row.id
                text: modelData.label
                Accessible.name: modelData.label
                onTriggered: card.chosen(modelData.key)
            }
        }
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        visible: card.row.collapsed
        text: card.texts.flagged || ""
        font.italic: true
        color: AppTheme.onSurfaceVariant
    }
    KitButton {
        objectName: "notice-show-again-" + card.row.id
        visible: card.row.collapsed
        variant: "text"
        iconName: "visibility"
        text: card.texts.showAgain || ""
        onClicked: card.showAgain()
    }
    RowLayout {
        visible: !card.row.collapsed && card.row.urgent
        Icon {
            name: "priority_high"
            color: AppTheme.primary
            Accessible.ignored: true
        }
        Label {
            text: card.texts.urgent || ""
            color: AppTheme.primary
            font.weight: Font.Medium
        }
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        visible: !card.row.collapsed && card.row.category.length > 0
        text: card.row.category
        color: AppTheme.onSurfaceVariant
    }
    Label {
        objectName: "notice-title-" + card.row.id
        Layout.fillWidth: true
        visible: !card.row.collapsed
        text: card.row.title
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(18 * AppTheme.textScale)
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        visible: !card.row.collapsed
        text: card.row.text
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
    }
    Label {
        Layout.fillWidth: true
        text: card.row.expires
        color: AppTheme.onSurfaceVariant
        font.pixelSize: Math.round(12 * AppTheme.textScale)
    }
}
