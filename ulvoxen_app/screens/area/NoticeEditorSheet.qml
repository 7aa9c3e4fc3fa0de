// The "New notice" sheet: title, text, an optional category, the lifetime,
// urgency, the public text, the message line and Publish.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

KitDialog {
    id: sheet
    property alias board: editor.board
    readonly property var t: editor.texts
    objectName: "notice-editor"
    title: t.heading || ""
    onOpened: editor.open()

    NoticeEditorController {
        id: editor
        onDone: sheet.close()
    }

    // The body scrolls when large text leaves it less room than it needs.
    ScrollView {
        id: scroller
        width: parent ? parent.width : 480
        readonly property real room: (sheet.parent ? sheet.parent.height : 640) - sheet.topMargin
            - sheet.bottomMargin - sheet.topPadding - sheet.bottomPadding
            - (sheet.header ? sheet.header.height : 0) - (sheet.footer ? sheet.footer.height : 0)
        implicitHeight: Math.min(scrolled.implicitHeight, Math.max(120, room))
        contentWidth: availableWidth

        ColumnLayout {
            id: scrolled
            width: scroller.availableWidth
            spacing: 8
            OutlinedTextField {
                objectName: "notice-title"
                Layout.fillWidth: true
                // Its label floats half above the outline: room for it
                // inside the scrolled body, which clips.
                Layout.topMargin: Math.ceil(10 * AppTheme.textScale)
                label: sheet.t.title || ""
                enabled: !editor.busy
                onTextChanged: editor.title = text
            }
            TextArea {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "notice-text"
                Layout.fillWidth: true
                Layout.minimumHeight: 72
                placeholderText: sheet.t.text || ""
                wrapMode: TextEdit.Wrap
                enabled: !editor.busy
                Accessible.name: placeholderText
                onTextChanged: editor.text = text
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                text: sheet.t.category || ""
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: sheet.t.categories || []
                    Chip {
                        required property var modelData
                        required property int index
                        objectName: "notice-category-" + index
                        text: modelData
                        selected: editor.category === index
                        enabled: !editor.busy
                        onClicked: editor.category = index
                    }
                }
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                text: sheet.t.duration || ""
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Flow {
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: sheet.t.days || []
                    Chip {
                        required property var modelData
                        required property int index
                        objectName: "notice-days-" + index
                        text: modelData
                        selected: editor.lifetime === index
                        enabled: !editor.busy
                        onClicked: editor.lifetime = index
                    }
                }
            }
            SwitchTile {
                objectName: "notice-urgent"
                Layout.fillWidth: true
                title: sheet.t.urgent || ""
                subtitle: sheet.t.urgentHint || ""
                switchedOn: editor.urgent
                changeable: !editor.busy
                onToggledTo: (value) => editor.urgent = value
            }
            Label {
                Layout.fillWidth: true
                text: sheet.t.intro || ""
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Label {
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                objectName: "notice-message"
                Layout.fillWidth: true
                visible: editor.messageText.length > 0
                text: editor.messageText
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.preferredWidth: 16 }
        KitButton {
            objectName: "notice-close"
            variant: "text"
            text: sheet.t.close || ""
            onClicked: sheet.close()
        }
        Item { Layout.fillWidth: true }
        KitButton {
            objectName: "notice-publish"
            text: sheet.t.publish || ""
            enabled: editor.publishEnabled
            busy: editor.busy
            onClicked: editor.publish()
        }
        Item { Layout.preferredWidth: 16 }
    }
}
