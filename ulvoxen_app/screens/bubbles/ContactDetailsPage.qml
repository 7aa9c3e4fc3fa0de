// The user's own contact details: one field block per detail (phone
// numbers and e-mail addresses one per line), each with its error line, and
// the save button fixed below the list. Loading, validation and saving are
// ContactDetailsPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

SocialProfileScaffold {
    id: page
    objectName: "contactDetailsPage"
    required property ContactDetailsPageController controller
    readonly property var t: controller.texts
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.controller.closeRequested()
    Component.onCompleted: Qt.callLater(() => { if (page.controller) page.controller.load() })

    Connections {
        target: page.controller
        function onRevealField(key) {
            const block = blocks.itemAt(page.controller.fieldKeys.indexOf(key))
            if (block) block.forceActiveFocus()
        }
    }

    ProgressRing {
        Layout.alignment: Qt.AlignHCenter
        visible: page.controller.loading && !page.controller.editing
    }
    Label {
        objectName: "contactDetailsStorage"
        Layout.fillWidth: true
        visible: !page.controller.loading && !page.controller.editing
        text: page.t.storage
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "contactDetailsRetry"
        visible: page.controller.retryShown
        text: page.t.retry
        onClicked: page.controller.load()
    }
    Repeater {
        id: blocks
        model: page.controller.editing ? page.controller.fieldKeys : []
        delegate: ColumnLayout {
            id: block
            required property int index
            // The delegates stay while the user types: only their values follow.
            readonly property var modelData: page.controller.fields[index]
            objectName: "contact-details-block-" + modelData.key
            Layout.fillWidth: true
            Layout.topMargin: index === 0 ? 0 : 16
            spacing: 8
            function forceActiveFocus() { editor.forceActiveFocus() }
            Label {
                text: block.modelData.label
                color: AppTheme.onSurface
                Accessible.ignored: true
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: editor.implicitHeight + 16
                radius: 4
                color: "transparent"
                border.width: editor.activeFocus ? 2 : 1
                border.color: block.modelData.invalid ? AppTheme.error : editor.activeFocus ? AppTheme.primary : AppTheme.outline
                TextArea {
                    id: editor
                    objectName: block.modelData.key
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: block.modelData.text
                    enabled: !page.controller.saving
                    wrapMode: block.modelData.multiline ? TextEdit.Wrap : TextEdit.NoWrap
                    background: null
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    // Three to four visible lines for the multi-line fields.
                    implicitHeight: block.modelData.multiline
                                    ? Math.min(Math.max(contentHeight, 3 * font.pixelSize * 1.4), 4 * font.pixelSize * 1.4) + topPadding + bottomPadding
                                    : font.pixelSize * 1.4 + topPadding + bottomPadding
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                                      | (block.modelData.capitalization === "none" ? Qt.ImhNoAutoUppercase : 0)
                    Accessible.role: Accessible.EditableText
                    Accessible.name: block.modelData.label
                    Accessible.description: block.modelData.invalid ? page.t.invalid : ""
                    Keys.onReturnPressed: event => { event.accepted = !block.modelData.multiline }
                    // Tab leaves the field, as it leaves every other one; these texts
                    // have no use for a tab character.
                    Keys.onTabPressed: (event) => nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: (event) => nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                    onTextChanged: {
                        let limited = text
                        if (limited.length > block.modelData.maxLength) {
                            limited = limited.slice(0, block.modelData.maxLength)
                            text = limited
                        }
                        page.controller.edit(block.modelData.key, limited)
                    }
                }
            }
            Label {
                objectName: "contact-details-error-" + block.modelData.key
                Layout.fillWidth: true
                visible: block.modelData.invalid
                text: page.t.invalid
                maximumLineCount: 5
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    bottomContent: ColumnLayout {
        width: parent ? parent.width : 0
        visible: page.controller.editing
        spacing: 8
        Label {
            id: failure
            objectName: "contactDetailsSaveFailed"
            Layout.fillWidth: true
            visible: page.controller.saveFailed
            text: visible ? page.t.saveFailed : ""
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            LiveRegion {
                target: failure
                text: failure.text
            }
        }
        KitButton {
            objectName: "contactDetailsSave"
            Layout.fillWidth: true
            text: page.t.save
            enabled: page.controller.saveEnabled
            onClicked: page.controller.save()
        }
    }
}
