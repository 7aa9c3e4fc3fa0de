// "New moment": the draft, its recipients, the share button and the
// messages over the composer's controller; "Retry" below while a
// publication's outcome waits to be settled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "momentComposePage"
    required property MomentComposerController controller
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
        objectName: "moment-draft-unavailable"
        Layout.fillWidth: true
        visible: page.v.unavailable
        text: page.v.unavailableText
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ProgressBar {
        objectName: "moment-draft-loading"
        Layout.fillWidth: true
        visible: !page.v.unavailable && page.v.loading
        indeterminate: true
        Accessible.name: page.v.title
    }
    ColumnLayout {
        Layout.fillWidth: true
        visible: !page.v.unavailable && !page.v.loading
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: page.v.labelText
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.ignored: true
        }
        TextArea {
            objectName: "moment-draft-text"
            Layout.fillWidth: true
            Layout.minimumHeight: implicitHeight
            wrapMode: TextEdit.Wrap
            // At least three lines, growing with the text.
            implicitHeight: Math.max(contentHeight, 3 * font.pixelSize * 1.4) + topPadding + bottomPadding
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            inputMethodHints: Qt.ImhMultiLine
            readOnly: !page.v.interactive
            Accessible.name: page.v.labelText
            onTextChanged: page.controller.setText(text)
        }
        Repeater {
            model: page.v.recipients
            NicknameText {
                required property var modelData
                objectName: "moment-draft-recipient"
                Layout.fillWidth: true
                nickname: modelData
                color: AppTheme.onSurface
            }
        }
        KitButton {
            objectName: "moment-draft-audience"
            Layout.fillWidth: true
            variant: "outlined"
            text: page.v.chooseText
            enabled: page.v.interactive
            Accessible.name: text
            onClicked: page.controller.chooseAudience(page.v.generation)
        }
        Label {
            objectName: "moment-draft-lifetime"
            Layout.fillWidth: true
            text: page.v.lifetimeText
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "moment-draft-message"
            Layout.fillWidth: true
            visible: text.length > 0
            text: page.v.message
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Label {
            objectName: "moment-draft-status"
            Layout.fillWidth: true
            visible: text.length > 0
            text: page.v.status
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "moment-draft-share"
            Layout.fillWidth: true
            text: page.v.shareText
            enabled: page.v.shareEnabled
            Accessible.name: text
            onClicked: page.controller.share(page.v.generation)
        }
    }
    KitButton {
        objectName: "moment-draft-retry"
        Layout.fillWidth: true
        visible: !page.v.unavailable && page.v.retryShown
        variant: "outlined"
        text: page.v.retryText
        enabled: page.v.retryEnabled
        Accessible.name: text
        onClicked: page.controller.reconcile(page.v.generation)
    }
}
