// "Moments" of one contact: the moments exchanged with them, page by page,
// each with its action menu (Hide, Report, Block; Delete for one's own), the
// confirmation those ask for, the reader's failure with its Retry, and the
// retry of a withdrawal whose outcome is unknown, over the page's controller.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "contactMomentsPage"
    required property ContactMomentsController controller
    readonly property var v: controller.view
    readonly property var confirmation: v.confirmation
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: page.controller.setRouteCurrent(true)
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)
    onConfirmationChanged: {
        if (page.confirmation)
            confirmDialog.open()
        else
            confirmDialog.close()
    }

    NicknameText {
        objectName: "contact-moments-name"
        Layout.fillWidth: true
        visible: page.v.readable
        nickname: page.v.name
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        font.weight: Font.Medium
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: nickname
    }
    Label {
        objectName: "contact-moments-lifetime"
        Layout.fillWidth: true
        visible: page.v.readable
        text: page.v.lifetimeText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        objectName: "contact-moments-mode-required"
        Layout.fillWidth: true
        visible: !page.v.readable
        text: page.v.modeRequiredText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        objectName: "contact-moments-message"
        Layout.fillWidth: true
        visible: text.length > 0
        text: page.v.message
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "contact-moments-recover"
        Layout.fillWidth: true
        visible: page.v.withdrawalPending
        variant: "outlined"
        iconName: "refresh"
        text: page.v.retryText
        enabled: page.v.recoverEnabled
        Accessible.name: text
        onClicked: page.controller.recover(page.v.generation)
    }
    ProgressBar {
        objectName: "contact-moments-loading"
        Layout.fillWidth: true
        visible: page.v.loading
        indeterminate: true
        Accessible.name: page.v.title
    }
    Label {
        objectName: "contact-moments-unavailable"
        Layout.fillWidth: true
        visible: page.v.failed
        text: page.v.unavailableText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "contact-moments-refresh"
        Layout.fillWidth: true
        visible: page.v.failed
        variant: "outlined"
        iconName: "refresh"
        text: page.v.retryText
        enabled: page.v.retryEnabled
        Accessible.name: text
        onClicked: page.controller.refresh()
    }
    Label {
        objectName: "contact-moments-empty"
        Layout.fillWidth: true
        visible: page.v.readable && !page.v.loading && !page.v.failed && page.v.items.length === 0
        text: page.v.emptyText
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: page.v.items
        delegate: Rectangle {
            id: block
            required property var modelData
            objectName: "moment:" + modelData.id
            Layout.fillWidth: true
            implicitHeight: blockColumn.implicitHeight + 24
            radius: 12
            color: AppTheme.surfaceContainerLow
            ColumnLayout {
                id: blockColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    NicknameText {
                        objectName: "moment-author-" + block.modelData.id
                        Layout.fillWidth: true
                        nickname: block.modelData.author
                        elide: Text.ElideRight
                        font.pixelSize: Math.round(14 * AppTheme.textScale)
                        font.weight: Font.Medium
                        color: AppTheme.onSurface
                    }
                    KitIconButton {
                        id: menuButton
                        objectName: "moment-menu-" + block.modelData.id
                        label: page.v.menuText
                        iconName: "more_vert"
                        enabled: block.modelData.menuEnabled
                        onClicked: {
                            page.controller.openMenu(block.modelData.id)
                            menu.popup(menuButton, 0, menuButton.height)
                        }
                    }
                }
                Label {
                    objectName: "moment-text-" + block.modelData.id
                    Layout.fillWidth: true
                    text: block.modelData.text
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    // The text's own direction, whatever the page's.
                    LayoutMirroring.enabled: false
                    horizontalAlignment: block.modelData.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Menu {
                id: menu
                // Later: an entry's own trigger may come after the close.
                onClosed: Qt.callLater(() => { if (page.controller) page.controller.dismissMenu(block.modelData.id) })
                Repeater {
                    model: block.modelData.entries
                    MenuItem {
                        required property var modelData
                        objectName: "moment-" + modelData.value + "-" + block.modelData.id
                        text: modelData.label
                        Accessible.name: modelData.label
                        onTriggered: page.controller.chooseMenu(block.modelData.id, modelData.value)
                    }
                }
            }
        }
    }
    // Side by side while both fit one line, else one under the other
    // (a large text), never widening the page.
    GridLayout {
        id: pages
        Layout.fillWidth: true
        visible: page.v.hasPrevious || page.v.hasNext
        columns: previousButton.implicitWidth + nextButton.implicitWidth + columnSpacing > width ? 1 : 2
        columnSpacing: 8
        KitButton {
            id: previousButton
            objectName: "contact-moments-previous"
            Layout.alignment: Qt.AlignLeft
            visible: page.v.hasPrevious
            variant: "text"
            iconName: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_right" : "chevron_left"
            text: page.v.previousText
            enabled: page.v.pageEnabled
            Accessible.name: text
            onClicked: page.controller.previousPage()
        }
        KitButton {
            id: nextButton
            objectName: "contact-moments-next"
            Layout.alignment: Qt.AlignRight
            Layout.fillWidth: !previousButton.visible
            visible: page.v.hasNext
            variant: "text"
            iconName: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_left" : "chevron_right"
            text: page.v.nextText
            enabled: page.v.pageEnabled
            Accessible.name: text
            onClicked: page.controller.nextPage()
        }
    }

    KitDialog {
        id: confirmDialog
        objectName: "contact-moments-confirm"
        parent: Overlay.overlay
        title: page.confirmation ? page.confirmation.title : ""
        // Escape answers as Cancel; a dialog closed by its answer has no
        // confirmation left to answer.
        onClosed: if (page.confirmation) page.controller.answerConfirmation(false)
        Label {
            objectName: "contact-moments-confirm-body"
            width: parent ? parent.width : 480
            visible: !!page.confirmation && page.confirmation.body.length > 0
            text: page.confirmation ? page.confirmation.body : ""
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        NicknameText {
            objectName: "contact-moments-confirm-author"
            width: parent ? parent.width : 480
            visible: !!page.confirmation && page.confirmation.body.length === 0
            nickname: page.confirmation ? page.confirmation.author : ""
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
        }
        footer: DialogActions {
            KitButton {
                objectName: "contact-moments-confirm-cancel"
                variant: "text"
                text: page.confirmation ? page.confirmation.cancelText : ""
                Accessible.name: text
                onClicked: page.controller.answerConfirmation(false)
            }
            KitButton {
                objectName: "contact-moments-confirm-accept"
                text: page.confirmation ? page.confirmation.confirmText : ""
                enabled: !!page.confirmation && page.confirmation.confirmEnabled
                Accessible.name: text
                onClicked: page.controller.answerConfirmation(true)
            }
        }
    }
}
