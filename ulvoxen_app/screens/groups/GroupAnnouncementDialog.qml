// Publishing a gathering announcement: the hint, the text (two to six
// lines, its length error under it), the lifetime, the failure after a
// refused publication, Cancel and the publish button, which replaces the
// active announcement when there is one. GroupAnnouncementDialogController
// decides every state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

KitDialog {
    id: dialog
    required property GroupAnnouncementDialogController controller
    readonly property var t: controller.texts
    readonly property real lineHeight: Math.round(16 * AppTheme.textScale) * 1.4
    title: t.title

    Connections {
        target: dialog.controller
        function onCloseRequested() { dialog.close() }
    }

    // The body scrolls when large text leaves it less room than it needs.
    ScrollView {
        id: scroller
        width: parent ? Math.min(parent.width, 520) : 480
        readonly property real room: (dialog.parent ? dialog.parent.height : 640) - dialog.topMargin
            - dialog.bottomMargin - dialog.topPadding - dialog.bottomPadding
            - (dialog.header ? dialog.header.height : 0) - (dialog.footer ? dialog.footer.height : 0)
        implicitHeight: Math.min(body.implicitHeight, Math.max(120, room))
        contentWidth: availableWidth

        ColumnLayout {
            id: body
            objectName: "groupAnnouncementDialog"
            width: scroller.availableWidth
            spacing: 8

            Label {
                objectName: "groupAnnouncementHint"
                Layout.fillWidth: true
                text: dialog.t.hint
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // The outlined field with its label always floating on the outline.
            Item {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: box.height
                Rectangle {
                    id: box
                    width: parent.width
                    height: field.implicitHeight + 16
                    radius: 4
                    color: "transparent"
                    border.width: field.activeFocus ? 2 : 1
                    border.color: dialog.controller.lengthError.length > 0 ? AppTheme.error
                                  : field.activeFocus ? AppTheme.primary : AppTheme.outline
                    TextArea {
                        id: field
                        objectName: "groupAnnouncementText"
                        x: 8
                        y: 8
                        width: parent.width - 16
                        text: dialog.controller.text
                        enabled: !dialog.controller.busy
                        wrapMode: TextEdit.Wrap
                        background: null
                        color: AppTheme.onSurface
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        implicitHeight: Math.min(Math.max(contentHeight, 2 * dialog.lineHeight), 6 * dialog.lineHeight)
                                        + topPadding + bottomPadding
                        Accessible.role: Accessible.EditableText
                        Accessible.name: dialog.t.field
                        Accessible.description: dialog.controller.lengthError
                        onTextChanged: dialog.controller.text = text
                        // Tab leaves the field, as it leaves every other one; these texts
                        // have no use for a tab character.
                        Keys.onTabPressed: (event) => nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                        Keys.onBacktabPressed: (event) => nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                    }
                }
                Label {
                    x: 12
                    y: -height / 2
                    leftPadding: 4
                    rightPadding: 4
                    text: dialog.t.field
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    color: dialog.controller.lengthError.length > 0 ? AppTheme.error
                           : field.activeFocus ? AppTheme.primary : AppTheme.onSurfaceVariant
                    background: Rectangle { color: AppTheme.surfaceContainerHigh }
                    Accessible.ignored: true
                }
            }
            Label {
                objectName: "groupAnnouncementLengthError"
                visible: text.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: dialog.controller.lengthError
                wrapMode: Text.Wrap
                color: AppTheme.error
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RadioButton {
                objectName: "groupAnnouncementDay"
                Layout.fillWidth: true
                text: dialog.t.day
                checked: dialog.controller.lifetime === 86400
                enabled: !dialog.controller.busy
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
                onClicked: dialog.controller.lifetime = 86400
            }
            RadioButton {
                objectName: "groupAnnouncementWeek"
                Layout.fillWidth: true
                text: dialog.t.week
                checked: dialog.controller.lifetime === 604800
                enabled: !dialog.controller.busy
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
                onClicked: dialog.controller.lifetime = 604800
            }
            Label {
                objectName: "groupAnnouncementFailure"
                visible: text.length > 0
                Layout.fillWidth: true
                text: dialog.controller.failure
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    // The buttons at the end edge; on a narrow screen the long "Replace"
    // label leaves no room beside it, and Cancel goes under it.
    footer: Item {
        implicitHeight: actions.implicitHeight + 16
        Flow {
            id: actions
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.top: parent.top
            width: parent.width - 32
            spacing: 8
            layoutDirection: Qt.RightToLeft
            KitButton {
                objectName: "groupAnnouncementPublish"
                width: Math.min(implicitWidth, actions.width)
                text: dialog.controller.publishLabel
                enabled: dialog.controller.canPublish
                busy: dialog.controller.busy
                onClicked: dialog.controller.publish()
            }
            KitButton {
                objectName: "groupAnnouncementCancel"
                width: Math.min(implicitWidth, actions.width)
                variant: "text"
                text: dialog.t.cancel
                onClicked: dialog.close()
            }
        }
    }
}
