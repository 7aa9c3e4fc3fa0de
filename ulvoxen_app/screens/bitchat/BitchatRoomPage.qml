// The public Bitchat room ("Bitchat room"): the heading, what the room is,
// the hidden or blocked people, the paging controls, one card per stored
// message (oldest at the top), the status line, the notice that says why
// the user cannot write and "Try Bluetooth again". Every control carries the
// surface generation, room and radio it was built under; the controller
// drops a tap whose captured values are gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatRoomPage"
    required property BitchatRoomPageScreen controller
    readonly property var t: controller.t
    title: t.title
    Component.onCompleted: controller.setView(page)
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: t.title

    header: TopBar {
        objectName: "bitchatRoomBar"
        title: page.t.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.leave()
    }

    // Tells the controller where the reader is, so that a new page of the
    // newest rows follows only a reader who had not scrolled up.
    function reportPosition() {
        const positioned = history.contentHeight > 0
        const atEnd = history.contentY + history.height >= history.contentHeight - 1
        page.controller.setHistoryPosition(positioned, atEnd, history.contentY)
    }

    // The composer scrolls with the history when the room has pending local
    // choices or when the page is too short for both the reading part and
    // the composer; otherwise it is pinned below the history.
    readonly property real measureWidth: Math.min(width, 720)
    readonly property real readingHeight: 32 + headingMeasure.contentHeight + 8 + detailsMeasure.contentHeight + 16
        + choicesMeasure.contentHeight + 48
    readonly property real composerHeight: hintMeasure.contentHeight + 32 + 8
        + (composerCompact ? 64 : Math.max(96, Math.min(180, (Window.window ? Window.window.height : 800) * 0.3)))
    readonly property bool composerCompact: false
    readonly property bool composerInline: controller.canWrite
        && (controller.pendingChoices || height - (header ? header.height : 0) < composerHeight + readingHeight)
    Text {
        id: headingMeasure
        visible: false
        width: Math.max(0, page.measureWidth - 32)
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        text: page.t.heading
    }
    Text {
        id: detailsMeasure
        visible: false
        width: Math.max(0, page.measureWidth - 32)
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(15 * AppTheme.textScale)
        text: page.t.details
    }
    Text {
        id: choicesMeasure
        visible: false
        width: Math.max(0, page.measureWidth - 112)
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        text: page.t.choicesTitle
    }
    Text {
        id: hintMeasure
        visible: false
        width: Math.max(0, page.measureWidth - 32)
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(15 * AppTheme.textScale)
        text: page.t.hint
    }

    // The draft is the controller's, so the composer keeps it when it moves.
    ComposerModel {
        id: composerModel
        text: page.controller.draft
        canSend: !page.controller.busy
        sending: page.controller.busy
        hasVoice: page.controller.voiceOffered
        hasAttach: false
        hasQuickMessage: false
        onTextChanged: page.controller.draft = text
        onSendRequested: page.controller.sendDraft()
        // Built with the composer: the values it captured are the action's.
        readonly property int builtSurface: page.controller.surfaceGeneration
        readonly property int builtRoom: page.controller.roomSerial
        readonly property int builtRadio: page.controller.radioSerial
        onVoiceRequested: page.controller.recordVoiceNote(builtSurface, builtRoom, builtRadio)
    }

    Component {
        id: photoButton
        KitIconButton {
            objectName: "bitchat-public-photo"
            readonly property int builtSurface: page.controller.surfaceGeneration
            readonly property int builtRoom: page.controller.roomSerial
            readonly property int builtRadio: page.controller.radioSerial
            implicitWidth: 48
            implicitHeight: 48
            label: page.t.choosePhoto
            iconName: "image"
            enabled: !page.controller.busy
            onClicked: page.controller.choosePhoto(builtSurface, builtRoom, builtRadio)
        }
    }

    Component {
        id: composerRegion
        ColumnLayout {
            objectName: "bitchat-public-composer-region"
            spacing: 8
            Label {
                objectName: "bitchat-public-draft-label"
                Layout.fillWidth: true
                text: page.t.hint
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(15 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            MessageComposer {
                objectName: "bitchat-public-composer"
                Layout.fillWidth: true
                model: composerModel
                compact: page.composerCompact
                leadingControl: page.controller.imagesAllowed && page.controller.canWrite ? photoButton : null
            }
        }
    }

    footer: Item {
        objectName: "bitchatRoomPinnedComposer"
        visible: pinned.active
        implicitHeight: pinned.active ? pinned.implicitHeight + 24 : 0
        Loader {
            id: pinned
            active: page.controller.canWrite && !page.composerInline
            x: (parent.width - width) / 2
            y: 8
            width: Math.min(parent.width - 32, 720)
            sourceComponent: composerRegion
        }
    }

    Connections {
        target: page.controller
        function onFollowRequested(ticket) {
            Qt.callLater(function() {
                if (page.controller.mayFollow(ticket, history.contentY))
                    history.contentY = Math.max(0, history.contentHeight - history.height)
                page.reportPosition()
            })
        }
    }

    Flickable {
        id: history
        objectName: "bitchat-public-history"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: page.reportPosition()
        onContentHeightChanged: page.reportPosition()
        onHeightChanged: page.reportPosition()

        ColumnLayout {
            id: column
            x: (history.width - width) / 2
            y: 24
            width: Math.min(history.width - 32, 720)
            spacing: 12

            Label {
                objectName: "bitchatRoomHeading"
                Layout.fillWidth: true
                text: page.t.heading
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "bitchatRoomDetails"
                Layout.fillWidth: true
                text: page.t.details
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(15 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            ExpansionTile {
                id: choicesTile
                objectName: "bitchatLocalChoices"
                Layout.fillWidth: true
                title: page.t.choicesTitle
                leadingIcon: "block"
                expanded: page.controller.choicesOpen
                onExpandedChanged: {
                    if (expanded !== page.controller.choicesOpen) {
                        page.controller.setChoicesOpen(expanded)
                        expanded = Qt.binding(function() { return page.controller.choicesOpen })
                    }
                }
                ColumnLayout {
                    objectName: "bitchatLocalChoiceList"
                    Layout.fillWidth: true
                    spacing: 4
                    Repeater {
                        model: page.controller.choiceLines
                        delegate: RowLayout {
                            id: choiceLine
                            required property var modelData
                            readonly property int builtSurface: page.controller.surfaceGeneration
                            readonly property int builtRoom: page.controller.roomSerial
                            objectName: "bitchat-choice-" + modelData.fingerprint
                            Layout.fillWidth: true
                            spacing: 8
                            NicknameText {
                                Layout.fillWidth: true
                                nickname: choiceLine.modelData.nickname
                            }
                            KitButton {
                                objectName: "bitchat-choice-restore-" + choiceLine.modelData.fingerprint
                                variant: "text"
                                text: choiceLine.modelData.action
                                Accessible.name: text
                                onClicked: page.controller.restoreFingerprint(choiceLine.modelData.fingerprint,
                                                                              choiceLine.builtSurface, choiceLine.builtRoom)
                            }
                        }
                    }
                    RowLayout {
                        visible: page.controller.firstChoicesShown || page.controller.nextChoicesShown
                        Layout.fillWidth: true
                        KitButton {
                            objectName: "bitchatLocalChoicesFirstPage"
                            visible: page.controller.firstChoicesShown
                            variant: "text"
                            text: page.t.firstPage
                            Accessible.name: text
                            onClicked: page.controller.firstChoicesPage()
                        }
                        Item { Layout.fillWidth: true }
                        KitButton {
                            objectName: "bitchatLocalChoicesNextPage"
                            visible: page.controller.nextChoicesShown
                            variant: "text"
                            text: page.t.nextPage
                            Accessible.name: text
                            onClicked: page.controller.nextChoicesPage()
                        }
                    }
                }
            }
            // The authors whose messages are hidden because their choice
            // could not be read or saved.
            Repeater {
                model: page.controller.hiddenPeople
                delegate: RowLayout {
                    id: hiddenLine
                    required property var modelData
                    readonly property int builtSurface: page.controller.surfaceGeneration
                    readonly property int builtRoom: page.controller.roomSerial
                    objectName: "bitchat-hidden-" + modelData.author
                    Layout.fillWidth: true
                    spacing: 8
                    NicknameText {
                        Layout.fillWidth: true
                        nickname: hiddenLine.modelData.nickname
                    }
                    KitButton {
                        objectName: "bitchat-hidden-restore-" + hiddenLine.modelData.author
                        variant: "text"
                        text: hiddenLine.modelData.action
                        Accessible.name: text
                        onClicked: page.controller.restorePerson(hiddenLine.modelData.author,
                                                                 hiddenLine.builtSurface, hiddenLine.builtRoom)
                    }
                }
            }
            ColumnLayout {
                objectName: "bitchatPendingChoices"
                visible: page.controller.pendingChoices
                Layout.fillWidth: true
                spacing: 4
                Label {
                    objectName: "bitchatPendingChoicesNotice"
                    Layout.fillWidth: true
                    text: page.t.choiceFailure
                    color: AppTheme.error
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Repeater {
                    model: page.controller.pendingLines
                    delegate: RowLayout {
                        id: pendingLine
                        required property var modelData
                        readonly property int builtSurface: page.controller.surfaceGeneration
                        readonly property int builtRoom: page.controller.roomSerial
                        objectName: "bitchat-pending-" + modelData.fingerprint
                        Layout.fillWidth: true
                        spacing: 8
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: pendingLine.modelData.nickname
                        }
                        KitButton {
                            objectName: "bitchat-pending-retry-" + pendingLine.modelData.fingerprint
                            variant: "outlined"
                            text: page.t.retry
                            Accessible.name: text
                            onClicked: page.controller.restoreFingerprint(pendingLine.modelData.fingerprint,
                                                                          pendingLine.builtSurface, pendingLine.builtRoom)
                        }
                    }
                }
            }
            RowLayout {
                objectName: "bitchatRoomPaging"
                visible: page.controller.pagingShown
                Layout.fillWidth: true
                spacing: 8
                KitButton {
                    objectName: "bitchatRoomPreviousPage"
                    visible: page.controller.olderShown
                    variant: "text"
                    iconName: "expand_less"
                    text: page.t.previousPage
                    Accessible.name: text
                    onClicked: page.controller.previousPage()
                }
                Item { Layout.fillWidth: true }
                KitButton {
                    objectName: "bitchatRoomLastPage"
                    visible: page.controller.newestShown
                    variant: "text"
                    iconName: "expand_more"
                    text: page.t.lastPage
                    Accessible.name: text
                    onClicked: page.controller.lastPage()
                }
            }
            Label {
                objectName: "bitchatRoomEmpty"
                visible: page.controller.empty
                Layout.fillWidth: true
                text: page.t.empty
                color: AppTheme.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            Repeater {
                model: page.controller.rows
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: modelData.key
                    readonly property int builtSurface: page.controller.surfaceGeneration
                    readonly property int builtRoom: page.controller.roomSerial
                    Layout.fillWidth: true
                    implicitHeight: cardColumn.implicitHeight + 24
                    radius: 12
                    color: card.modelData.own ? AppTheme.surfaceContainerHigh : AppTheme.surfaceContainerLow
                    Accessible.role: Accessible.Grouping
                    Accessible.name: card.modelData.nickname

                    ColumnLayout {
                        id: cardColumn
                        x: 12
                        y: 12
                        width: card.width - 24
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            NicknameText {
                                objectName: card.modelData.key + "-author"
                                visible: !card.modelData.authorLink
                                Layout.fillWidth: true
                                nickname: card.modelData.nickname
                            }
                            // An author present now: the line leads to a
                            // private conversation.
                            NicknameText {
                                id: authorLink
                                objectName: card.modelData.key + "-author-link"
                                visible: card.modelData.authorLink
                                Layout.fillWidth: true
                                Layout.minimumHeight: 48
                                verticalAlignment: Text.AlignVCenter
                                nickname: card.modelData.nickname
                                font.underline: true
                                color: AppTheme.primary
                                readonly property int builtRadio: page.controller.radioSerial
                                function activate() {
                                    page.controller.openAuthor(card.index, card.builtSurface, card.builtRoom, builtRadio)
                                }
                                Accessible.role: Accessible.Button
                                Accessible.name: card.modelData.authorLabel
                                Accessible.onPressAction: activate()
                                MouseArea {
                                    anchors.fill: parent
                                    enabled: parent.visible
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: authorLink.activate()
                                }
                            }
                            KitIconButton {
                                id: menuButton
                                objectName: card.modelData.key + "-more"
                                visible: card.modelData.menu
                                implicitWidth: 48
                                implicitHeight: 48
                                label: page.t.more
                                iconName: "more_vert"
                                onClicked: rowMenu.popup(menuButton, 0, menuButton.height)
                            }
                        }
                        Menu {
                            id: rowMenu
                            // Wide enough for the longest entry.
                            width: Math.min(page.width - 32, 360)
                            Repeater {
                                model: [
                                    { key: "hide", label: page.t.hide },
                                    { key: "report", label: page.t.report },
                                    { key: "mute", label: page.t.hideAuthor },
                                    { key: "block", label: page.t.block }
                                ]
                                MenuItem {
                                    required property var modelData
                                    objectName: card.modelData.key + "-" + modelData.key
                                    implicitHeight: 48
                                    text: modelData.label
                                    Accessible.name: modelData.label
                                    onTriggered: page.controller.chooseRow(card.index, modelData.key,
                                                                           card.builtSurface, card.builtRoom)
                                }
                            }
                        }
                        KitButton {
                            objectName: card.modelData.key + "-voice"
                            visible: card.modelData.kind === 1
                            variant: "tonal"
                            iconName: "play_arrow"
                            text: page.t.openVoice
                            enabled: !page.controller.busy
                            Accessible.name: text
                            onClicked: page.controller.openRow(card.index, card.builtSurface, card.builtRoom)
                        }
                        KitButton {
                            objectName: card.modelData.key + "-photo"
                            visible: card.modelData.kind === 2
                            variant: "tonal"
                            iconName: "visibility"
                            text: page.t.showPhoto
                            enabled: !page.controller.busy && page.controller.imagesAllowed
                            Accessible.name: text
                            onClicked: page.controller.openRow(card.index, card.builtSurface, card.builtRoom)
                        }
                        TextEdit {
                            objectName: card.modelData.key + "-body"
                            visible: card.modelData.kind !== 1 && card.modelData.kind !== 2
                            Layout.fillWidth: true
                            text: card.modelData.body
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            color: AppTheme.onSurface
                            selectionColor: AppTheme.primary
                            selectedTextColor: AppTheme.onPrimary
                            font.pixelSize: Math.round(16 * AppTheme.textScale)
                            // The side of the text's own first strong
                            // character, not the page's.
                            LayoutMirroring.enabled: false
                            horizontalAlignment: Nicknames.rightToLeft(text) ? TextEdit.AlignRight : TextEdit.AlignLeft
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
            // A message hidden on this device, until "Cancel" shows it again
            // or the page closes.
            RowLayout {
                objectName: "bitchatRoomHidden"
                visible: page.controller.hideNoticeShown
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "bitchatRoomHiddenText"
                    Layout.fillWidth: true
                    text: page.t.hidden
                    color: AppTheme.onSurface
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                KitButton {
                    objectName: "bitchatRoomHiddenCancel"
                    variant: "text"
                    text: page.t.cancel
                    Accessible.name: text
                    onClicked: page.controller.cancelHide()
                }
            }
            Label {
                objectName: "bitchatRoomStatus"
                visible: page.controller.statusText.length > 0
                Layout.fillWidth: true
                text: page.controller.statusText
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "bitchatRoomRetry"
                visible: page.controller.statusText.length > 0 && page.controller.retryOffered
                variant: "outlined"
                text: page.t.retry
                enabled: !page.controller.busy
                Accessible.name: text
                onClicked: page.controller.retry()
            }
            Label {
                objectName: "bitchatRoomNotice"
                visible: page.controller.noticeText.length > 0
                Layout.fillWidth: true
                text: page.controller.noticeText
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            KitButton {
                objectName: "bitchatRoomBleRetry"
                visible: page.controller.bleRetryShown
                variant: "outlined"
                iconName: "bluetooth"
                text: page.t.bleRetry
                enabled: !page.controller.busy
                busy: page.controller.busy
                Accessible.name: text
                onClicked: page.controller.tryBluetoothAgain()
            }
            Loader {
                objectName: "bitchatRoomInlineComposer"
                active: page.composerInline
                visible: active
                Layout.fillWidth: true
                sourceComponent: composerRegion
            }
        }
    }
}
