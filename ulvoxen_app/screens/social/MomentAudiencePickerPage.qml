// Choosing who sees a moment: the contacts the selection offers as check
// rows, a search by name, the notice and the confirm button, which stays
// below the list.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "momentAudiencePickerPage"
    required property MomentAudiencePickerController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: page.controller.setRouteCurrent(true)
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)
    onVChanged: if (!page.v.enabled) search.input.focus = false

    bottomContent: KitButton {
        objectName: "moment-audience-confirm"
        Layout.fillWidth: true
        text: page.v.confirmText
        enabled: page.v.enabled && page.v.anySelected
        Accessible.name: text
        Accessible.description: page.v.confirmHint
        onClicked: page.controller.confirm()
    }

    RowLayout {
        Layout.fillWidth: true
        // The page's title is the heading: "Search by name" while searching.
        Item { Layout.fillWidth: true }
        KitIconButton {
            objectName: "moment-audience-search"
            label: page.v.searching ? page.v.cancelText : page.v.searchText
            iconName: page.v.searching ? "close" : "search"
            enabled: page.v.enabled
            onClicked: {
                page.controller.setSearching(!page.v.searching)
                if (page.v.searching) search.input.forceActiveFocus()
                else search.input.focus = false
            }
        }
    }
    OutlinedTextField {
        id: search
        objectName: "moment-audience-query"
        Layout.fillWidth: true
        visible: page.v.searching
        label: page.v.searchText
        enabled: page.v.enabled
        text: page.v.query
        onTextChanged: page.controller.setQuery(text)
    }
    Label {
        objectName: "moment-audience-notice"
        Layout.fillWidth: true
        text: page.v.notice
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: page.v.rows
        delegate: RowLayout {
            id: row
            required property var modelData
            objectName: "moment-audience-row-" + modelData.id
            Layout.fillWidth: true
            spacing: 12
            CheckBox {
                objectName: "moment-audience-check-" + row.modelData.id
                checked: row.modelData.selected
                enabled: page.v.enabled
                Accessible.name: row.modelData.name
                onClicked: page.controller.toggle(row.modelData.id)
            }
            NicknameText {
                Layout.fillWidth: true
                nickname: row.modelData.name
                elide: Text.ElideRight
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurface
            }
            Icon {
                name: "person"
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.Graphic
                Accessible.name: page.v.contactsText
            }
        }
    }
}
