// "Moments": the contacts whose moments can be read, the entry to a new
// moment ("Retry" while a publication waits to be settled), and the retry of
// a withdrawal whose outcome is unknown, over the people page's controller.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "momentPeoplePage"
    required property MomentPeopleController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: {
        page.controller.setRouteCurrent(true)
        Qt.callLater(() => { if (page.controller) page.controller.pageShown() })
    }
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)

    Label {
        objectName: "moments-contacts"
        Layout.fillWidth: true
        text: page.v.contactsText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        font.weight: Font.Medium
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "moments-lifetime"
        Layout.fillWidth: true
        text: page.v.lifetimeText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The entry and the page's notices, set apart from each other.
    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        Layout.bottomMargin: 8
        spacing: 12
        KitButton {
            objectName: "moments-compose"
            Layout.fillWidth: true
            text: page.v.composeText
            iconName: page.v.composeIcon
            enabled: page.v.composeEnabled
            Accessible.name: text
            onClicked: page.controller.compose(page.v.generation)
        }
        Label {
            objectName: "moments-mode-required"
            Layout.fillWidth: true
            visible: !page.v.available
            text: page.v.modeRequiredText
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "moments-message"
            Layout.fillWidth: true
            visible: text.length > 0
            text: page.v.message
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Label {
            objectName: "moments-pending"
            Layout.fillWidth: true
            visible: page.v.publicationPending || page.v.withdrawalPending
            text: page.v.unavailableText
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        KitButton {
            objectName: "moments-retry"
            Layout.fillWidth: true
            visible: page.v.withdrawalPending
            variant: "outlined"
            iconName: "refresh"
            text: page.v.retryText
            enabled: page.v.retryEnabled
            Accessible.name: text
            onClicked: page.controller.recover(page.v.generation)
        }
        ProgressBar {
            objectName: "moments-loading"
            Layout.fillWidth: true
            visible: page.v.loading
            indeterminate: true
            Accessible.name: page.v.title
        }
        Label {
            objectName: "moments-empty"
            Layout.fillWidth: true
            visible: !page.v.loading && page.v.available && page.v.rows.length === 0
            text: page.v.emptyText
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Repeater {
        model: page.v.loading ? [] : page.v.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "moments-person-" + modelData.id
            Layout.fillWidth: true
            enabled: page.v.tappable
            Accessible.name: modelData.name
            onClicked: page.controller.openPerson(page.v.generation, row.modelData.id)
            contentItem: RowLayout {
                spacing: 12
                Icon {
                    name: "person"
                    color: AppTheme.onSurfaceVariant
                    Accessible.ignored: true
                }
                NicknameText {
                    Layout.fillWidth: true
                    // A Latin name beside the icon in a right-to-left page too.
                    horizontalAlignment: Qt.application.layoutDirection === Qt.RightToLeft ? Text.AlignRight
                                                                                          : Text.AlignLeft
                    nickname: row.modelData.name
                    elide: Text.ElideRight
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                }
                Icon {
                    name: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_left" : "chevron_right"
                    color: AppTheme.onSurfaceVariant
                    Accessible.ignored: true
                }
            }
        }
    }
}
