// The text composer shared by the conversations: an optional leading
// control, the quick-message and attach buttons, a growing field and one
// action button that sends or records. The host binds `model`'s flags and
// answers its requests; every rule is the model's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

Item {
    id: composer
    property ComposerModel model: ComposerModel {}
    property bool compact: false
    // The screen height the maximum follows; the window's by default.
    property real screenHeight: Window.window ? Window.window.height : 800
    property Component leadingControl: null
    property alias field: draft
    signal quickMessageRequested()
    signal attachRequested()
    readonly property bool desktop: Qt.platform.os === "linux" || Qt.platform.os === "osx"
        || Qt.platform.os === "windows"
    readonly property int duration: composer.compact ? 0 : 180
    readonly property real maximumHeight: composer.compact ? 64 : Math.max(96, Math.min(180, composer.screenHeight * 0.3))
    implicitHeight: surface.height
    implicitWidth: 320
    Component.onCompleted: draft.sync()
    onModelChanged: draft.sync()

    Rectangle {
        id: surface
        objectName: "composer-surface"
        width: parent.width
        height: Math.max(56, Math.min(composer.maximumHeight, row.implicitHeight + 8))
        radius: 24
        color: AppTheme.surfaceContainerLow
        border.width: 1
        border.color: draft.activeFocus ? AppTheme.primary : AppTheme.outline
        Behavior on height { enabled: composer.duration > 0; NumberAnimation { duration: composer.duration } }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 4
            spacing: 0
            Loader {
                active: composer.leadingControl !== null
                visible: active
                sourceComponent: composer.leadingControl
                Layout.alignment: Qt.AlignBottom
            }
            KitIconButton {
                objectName: "composer-express"
                visible: composer.model.hasQuickMessage
                Layout.alignment: Qt.AlignBottom
                label: composer.model.quickMessageTooltip
                iconName: "bolt"
                enabled: composer.model.quickMessageEnabled
                onClicked: composer.quickMessageRequested()
            }
            Item {
                visible: composer.model.hasAttach
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 48
                implicitHeight: 48
                KitIconButton {
                    objectName: "composer-attach"
                    anchors.fill: parent
                    visible: !composer.model.attachmentBusy
                    label: composer.model.attachTooltip
                    iconName: "attach_file"
                    enabled: !composer.model.attachmentBusy
                    onClicked: composer.attachRequested()
                }
                ProgressRing {
                    objectName: "composer-attach-busy"
                    anchors.centerIn: parent
                    visible: composer.model.attachmentBusy
                    width: 20
                    height: 20
                    strokeWidth: 2
                    Accessible.ignored: false
                    Accessible.role: Accessible.ProgressBar
                    Accessible.name: composer.model.sendingLabel
                }
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.alignment: Qt.AlignBottom
                TextArea {
                    id: draft
                    objectName: "message-draft"
                    placeholderText: composer.model.hint
                    Accessible.name: composer.model.hint
                    background: null
                    leftPadding: 12
                    wrapMode: TextEdit.Wrap
                    verticalAlignment: TextEdit.AlignVCenter
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    enabled: composer.model.canSend
                    // Tab leaves the draft, as it leaves every other field;
                    // a message has no use for a tab character.
                    Keys.onTabPressed: (event) => nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: (event) => nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                    // One line when compact, else up to five.
                    readonly property real lineHeight: font.pixelSize * 1.4
                    implicitHeight: Math.min(contentHeight, lineHeight * (composer.compact ? 1 : 5)) + topPadding + bottomPadding
                    property bool replacing: false
                    function report() {
                        if (replacing) return
                        composer.model.updateField(text, selectionStart, selectionEnd, cursorPosition,
                                                   preeditText.length)
                    }
                    onTextChanged: report()
                    onCursorPositionChanged: report()
                    onSelectionStartChanged: report()
                    onSelectionEndChanged: report()
                    onPreeditTextChanged: report()
                    // A draft the host set before the field existed.
                    function sync() {
                        if (text === composer.model.text) return
                        replacing = true
                        text = composer.model.text
                        cursorPosition = length
                        replacing = false
                    }
                    Keys.onPressed: function(event) {
                        if (!composer.desktop) return
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
                        event.accepted = true
                        if (event.modifiers & Qt.ShiftModifier) composer.model.insertNewline()
                        else composer.model.submitFromKeyboard()
                    }
                    Connections {
                        target: composer.model
                        function onTextReplaced(text, cursor) {
                            draft.replacing = true
                            draft.text = text
                            draft.cursorPosition = Math.min(cursor, draft.length)
                            draft.replacing = false
                            draft.report()
                        }
                        function onFocusRequested() { draft.forceActiveFocus() }
                    }
                }
            }
            Button {
                id: action
                objectName: "composer-action"
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 48
                implicitHeight: 48
                padding: 0
                enabled: composer.model.actionEnabled
                Accessible.name: composer.model.actionTooltip
                ToolTip.visible: hovered
                ToolTip.text: composer.model.actionTooltip
                onClicked: composer.model.pressAction()
                background: Rectangle {
                    radius: 16
                    color: composer.model.hasText ? AppTheme.primary : AppTheme.surfaceContainerLow
                }
                contentItem: Item {
                    ProgressRing {
                        anchors.centerIn: parent
                        visible: composer.model.sending
                        width: 20
                        height: 20
                        strokeWidth: 2
                        color: composer.model.hasText ? AppTheme.onPrimary : AppTheme.primary
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: !composer.model.sending
                        name: composer.model.voiceMode ? "mic" : "arrow_upward"
                        opacity: action.enabled ? 1 : 0.38
                        color: composer.model.hasText ? AppTheme.onPrimary : AppTheme.onSurfaceVariant
                        Behavior on opacity { enabled: composer.duration > 0; NumberAnimation { duration: composer.duration } }
                    }
                }
            }
        }
    }
}
