// The private Bitchat conversation with one peer: the request view while the
// peer's first message waits for an answer; otherwise the thread (oldest at
// the top) with what Bitchat is, the block and mute choices, the notice that
// says why the user cannot write, the status line, unsaved choices, paging,
// drafts the outbox could not admit, and the way to start, restart or renew
// the conversation. Every control carries the generation it was built
// under; the controller drops a tap whose generation is gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bitchat

Page {
    id: page
    objectName: "bitchatPrivatePage"
    required property BitchatPrivatePageScreen controller
    readonly property var t: controller.t
    readonly property int built: controller.generation
    title: controller.nickname
    Component.onCompleted: controller.setView(page)
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.nickname

    // Where the nickname and the composer go, from the heights on offer.
    Text {
        id: titleMeasure
        visible: false
        font.pixelSize: Math.round(22 * AppTheme.textScale)
    }
    Text {
        id: labelMeasure
        visible: false
        font.pixelSize: Math.round(15 * AppTheme.textScale)
    }
    readonly property real composerMaxHeight: Math.max(96, Math.min(180, (Window.window ? Window.window.height : 800) * 0.3))
    readonly property var decided: controller.layout(width, height, Math.min(width, 720),
                                                     height - (header && header.visible ? header.height : 0),
                                                     titleMeasure.font, labelMeasure.font, composerMaxHeight,
                                                     Qt.application.layoutDirection === Qt.RightToLeft)
    readonly property bool nicknameInConversation: decided.nicknameInConversation
    readonly property bool composerInline: controller.composerShown && decided.composerInline

    header: TopBar {
        objectName: "bitchatPrivateBar"
        title: page.nicknameInConversation ? "" : page.controller.nickname
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.leave()
    }

    // "Retry sending" and "Cancel" of a draft the outbox could not admit.
    component DraftButtons: RowLayout {
        property string kind
        spacing: 8
        KitButton {
            objectName: "bitchatPrivateDraftRetry-" + parent.kind
            variant: "filled"
            text: page.t.retrySending
            enabled: !page.controller.busy
            Accessible.name: text
            onClicked: page.controller.resolveDraftAction(parent.kind, false, page.built)
        }
        KitButton {
            objectName: "bitchatPrivateDraftCancel-" + parent.kind
            variant: "text"
            text: page.t.cancel
            enabled: !page.controller.busy
            Accessible.name: text
            onClicked: page.controller.resolveDraftAction(parent.kind, true, page.built)
        }
    }

    Component {
        id: composerRegion
        ColumnLayout {
            objectName: "bitchat-private-composer-region"
            spacing: 8
            Label {
                objectName: "bitchat-private-draft-label"
                Layout.fillWidth: true
                text: page.t.hint
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(15 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            MessageComposer {
                objectName: "bitchat-private-composer"
                Layout.fillWidth: true
                model: composerModel
                leadingControl: page.controller.imagesAllowed ? photoButton : null
            }
        }
    }
    Component {
        id: photoButton
        KitIconButton {
            objectName: "bitchat-private-photo"
            label: page.t.choosePhoto
            iconName: "image"
            enabled: !page.controller.busy
            onClicked: page.controller.choosePhoto(page.built)
        }
    }
    // The draft is the controller's, so the composer keeps it when it moves.
    ComposerModel {
        id: composerModel
        text: page.controller.draft
        canSend: page.controller.mayWrite
        sending: page.controller.busy
        hasVoice: true
        hasAttach: false
        hasQuickMessage: false
        onTextChanged: page.controller.draft = text
        onSendRequested: page.controller.sendDraft(page.built)
        onVoiceRequested: page.controller.recordVoiceNote(page.built)
    }

    footer: Item {
        objectName: "bitchatPrivatePinnedComposer"
        visible: pinned.active
        implicitHeight: pinned.active ? pinned.implicitHeight + 24 : 0
        Loader {
            id: pinned
            active: page.controller.composerShown && !page.composerInline && !page.controller.requestShown
            x: (parent.width - width) / 2
            y: 8
            width: Math.min(parent.width - 32, 720)
            sourceComponent: composerRegion
        }
    }

    BitchatRequestView {
        anchors.fill: parent
        visible: page.controller.requestShown
        state: page.controller.requestView
    }

    // Tells the controller whether the reader is at the end, so that a newer
    // card follows only a reader who had not scrolled up.
    function reportPosition() {
        page.controller.setHistoryAtEnd(conversation.contentY + conversation.height >= conversation.contentHeight - 1)
    }
    // The jump waits for the frame's polish, which lays the new card out:
    // before it the conversation's height is still the old one.
    property int followTicket: 0
    Connections {
        target: page.controller
        function onFollowRequested(ticket) {
            page.followTicket = ticket
            if (page.Window.window)
                page.Window.window.update()
        }
    }
    Connections {
        target: page.Window.window
        enabled: page.followTicket > 0
        function onAfterAnimating() {
            const ticket = page.followTicket
            page.followTicket = 0
            if (page.controller.mayFollow(ticket))
                conversation.contentY = Math.max(0, conversation.contentHeight - conversation.height)
            page.reportPosition()
        }
    }

    Flickable {
        id: conversation
        objectName: "private-reading-viewport"
        visible: !page.controller.requestShown
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: {
            page.reportPosition()
            page.controller.scrolled()
        }
        onContentHeightChanged: page.reportPosition()
        onHeightChanged: page.reportPosition()

        ColumnLayout {
            id: column
            x: (conversation.width - width) / 2
            y: 16
            width: Math.min(conversation.width - 32, 720)
            spacing: 12

            Label {
                objectName: "bitchatPrivateHeading"
                visible: page.nicknameInConversation
                Layout.fillWidth: true
                text: page.controller.nickname
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "bitchatPrivateVerified"
                Layout.fillWidth: true
                text: page.t.verified
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(15 * AppTheme.textScale)
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            ExpansionTile {
                objectName: "bitchatPrivateNotice"
                Layout.fillWidth: true
                title: page.t.notice
                leadingIcon: "info"
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: page.t.external
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurface
                        Accessible.name: text
                    }
                    KitButton {
                        objectName: "bitchatPrivateBlock"
                        visible: page.controller.choicesShown
                        variant: "text"
                        text: page.controller.blocked ? page.t.unblock : page.t.block
                        enabled: !page.controller.busy
                        Accessible.name: text
                        onClicked: page.controller.toggleBlock(page.built)
                    }
                    KitButton {
                        objectName: "bitchatPrivateMute"
                        visible: page.controller.choicesShown
                        variant: "text"
                        text: page.controller.muted ? page.t.unmute : page.t.mute
                        enabled: !page.controller.busy
                        Accessible.name: text
                        onClicked: page.controller.toggleMute(page.built)
                    }
                }
            }
            Label {
                objectName: "bitchatPrivateConnectionNotice"
                visible: text.length > 0
                Layout.fillWidth: true
                text: page.controller.noticeText
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.name: text
            }
            Label {
                objectName: "bitchatPrivateStatus"
                visible: text.length > 0
                Layout.fillWidth: true
                text: page.controller.statusText
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "bitchatPrivateRetry"
                visible: page.controller.statusText.length > 0
                variant: "outlined"
                text: page.t.retry
                Accessible.name: text
                onClicked: page.controller.retry(page.built)
            }
            Label {
                objectName: "bitchatPrivateChoiceFailure"
                visible: page.controller.moderationRetryShown || page.controller.decisionRetryShown
                Layout.fillWidth: true
                text: page.t.choiceFailure
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "bitchatPrivateModerationRetry"
                visible: page.controller.moderationRetryShown
                variant: "filled"
                text: page.t.retry
                enabled: !page.controller.busy
                Accessible.name: text
                onClicked: page.controller.retryModeration(page.built)
            }
            KitButton {
                objectName: "bitchatPrivateDecisionRetry"
                visible: page.controller.decisionRetryShown
                variant: "filled"
                text: page.t.retry
                enabled: !page.controller.busy
                Accessible.name: text
                onClicked: page.controller.retryDecision(page.built)
            }
            RowLayout {
                objectName: "bitchatPrivatePaging"
                visible: page.controller.olderShown || page.controller.newestShown
                Layout.fillWidth: true
                spacing: 8
                KitButton {
                    objectName: "bitchatPrivatePreviousPage"
                    visible: page.controller.olderShown
                    variant: "text"
                    iconName: "expand_less"
                    text: page.t.previousPage
                    Accessible.name: text
                    onClicked: page.controller.previousPage(page.built)
                }
                Item { Layout.fillWidth: true }
                KitButton {
                    objectName: "bitchatPrivateLastPage"
                    visible: page.controller.newestShown
                    variant: "text"
                    iconName: "expand_more"
                    text: page.t.lastPage
                    Accessible.name: text
                    onClicked: page.controller.lastPage(page.built)
                }
            }
            // One outlined card per stored message, changed row by row.
            Repeater {
                model: page.controller.rowsModel
                delegate: Rectangle {
                    id: card
                    required property string key
                    required property var sequence
                    required property bool outgoing
                    required property var kind
                    required property string status
                    required property var lines
                    required property string label
                    objectName: key
                    Layout.fillWidth: true
                    Layout.maximumWidth: column.width * 0.85
                    Layout.alignment: outgoing ? Qt.AlignRight : Qt.AlignLeft
                    Layout.bottomMargin: 4
                    implicitHeight: cardColumn.implicitHeight + 32
                    implicitWidth: column.width * 0.85
                    radius: 12
                    color: card.outgoing ? AppTheme.surfaceContainerHigh : AppTheme.surfaceContainerLow
                    border.width: 1
                    border.color: AppTheme.outlineVariant
                    Accessible.role: Accessible.Grouping
                    Accessible.name: card.label
                    ColumnLayout {
                        id: cardColumn
                        x: 16
                        y: 16
                        width: card.width - 32
                        spacing: 2
                        // The text starts beside the menu button, not on a
                        // line of its own under it; the button comes first
                        // and stands at the trailing edge.
                        RowLayout {
                            Layout.fillWidth: true
                            layoutDirection: Qt.RightToLeft
                            spacing: 8
                            KitIconButton {
                                objectName: "bitchat-private-actions-" + card.sequence
                                Layout.alignment: Qt.AlignTop
                                label: page.t.actions
                                iconName: "more_vert"
                                onClicked: page.controller.openActions(card.sequence, page.built)
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignTop
                                spacing: 2
                                // The button of a media card stands in a row
                                // that fills the card: the column would
                                // otherwise be no wider than the button, and
                                // the menu would stand beside it, not at the
                                // card's edge.
                                Item {
                                    visible: card.kind === 1 || card.kind === 2
                                    Layout.fillWidth: true
                                    implicitHeight: openButton.implicitHeight
                                    KitButton {
                                        id: openButton
                                        objectName: "bitchat-private-open-" + card.sequence
                                        anchors.left: parent.left
                                        variant: "outlined"
                                        iconName: card.kind === 1 ? "play_arrow" : "visibility"
                                        text: card.kind === 1 ? page.t.openVoice : page.t.showPhoto
                                        enabled: !page.controller.busy && (card.kind === 1 || page.controller.imagesAllowed)
                                        Accessible.name: text
                                        onClicked: page.controller.openMedia(card.sequence, page.built)
                                    }
                                }
                                Repeater {
                                    model: card.lines
                                    // Keyed by sequence and line: the read pass
                                    // looks for the words of each line on screen.
                                    delegate: TextEdit {
                                        required property var modelData
                                        required property int index
                                        objectName: modelData.text.trim().length > 0
                                                    ? "private-text-" + card.sequence + "-" + index : ""
                                        readOnly: true
                                        selectByMouse: true
                                        selectionColor: AppTheme.primary
                                        selectedTextColor: AppTheme.onPrimary
                                        Layout.fillWidth: true
                                        text: modelData.text
                                        color: AppTheme.onSurface
                                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                                        wrapMode: TextEdit.Wrap
                                        LayoutMirroring.enabled: false
                                        horizontalAlignment: modelData.rtl ? TextEdit.AlignRight : TextEdit.AlignLeft
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                    }
                                }
                            }
                        }
                        Label {
                            objectName: "bitchat-private-status-" + card.sequence
                            visible: card.outgoing && card.status.length > 0
                            Layout.fillWidth: true
                            Layout.topMargin: 8
                            text: card.status
                            color: AppTheme.onSurfaceVariant
                            font.pixelSize: Math.round(14 * AppTheme.textScale)
                            wrapMode: Text.Wrap
                            Accessible.name: text
                        }
                    }
                }
            }
            // Drafts the outbox could not admit.
            Repeater {
                model: [
                    { key: "voice", shown: page.controller.voiceDraftShown, label: page.t.voice },
                    { key: "image", shown: page.controller.imageDraftShown, label: page.t.photo }
                ]
                delegate: ColumnLayout {
                    required property var modelData
                    objectName: "bitchatPrivateDraft-" + modelData.key
                    visible: modelData.shown
                    Layout.fillWidth: true
                    spacing: 4
                    Label { text: parent.modelData.label; color: AppTheme.onSurface; Accessible.name: text }
                    Label { text: page.t.generic; color: AppTheme.error; wrapMode: Text.Wrap; Layout.fillWidth: true; Accessible.name: text }
                    DraftButtons { kind: parent.modelData.key }
                }
            }
            ColumnLayout {
                objectName: "bitchatPrivateDraft-text"
                visible: page.controller.textDraftShown
                Layout.fillWidth: true
                spacing: 4
                Label { text: page.t.pending; color: AppTheme.onSurfaceVariant; Accessible.name: text }
                Repeater {
                    model: page.controller.textDraftLines
                    delegate: Text {
                        required property var modelData
                        Layout.fillWidth: true
                        text: modelData.text
                        color: AppTheme.onSurface
                        wrapMode: Text.Wrap
                        LayoutMirroring.enabled: false
                        horizontalAlignment: modelData.rtl ? Text.AlignRight : Text.AlignLeft
                        Accessible.name: text
                    }
                }
                DraftButtons { kind: "text" }
            }
            Label {
                objectName: "bitchatPrivateStartFailed"
                visible: page.controller.startFailed
                Layout.fillWidth: true
                text: page.t.connection
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "bitchatPrivateStart"
                visible: page.controller.startShown
                variant: "filled"
                text: page.controller.connecting ? page.t.working : page.t.start
                enabled: page.controller.startEnabled
                Accessible.name: text
                onClicked: page.controller.startConversation(page.built)
            }
            KitButton {
                objectName: "bitchatPrivateNew"
                visible: page.controller.historical
                variant: "filled"
                text: page.t.newConversation
                enabled: page.controller.newEnabled
                Accessible.name: text
                onClicked: page.controller.openNew(page.built)
            }
            KitButton {
                objectName: "bitchatPrivateAcceptAgain"
                visible: page.controller.refusedShown
                variant: "filled"
                text: page.t.start
                enabled: !page.controller.busy
                Accessible.name: text
                onClicked: page.controller.acceptAfterRefusal(page.built)
            }
            Loader {
                objectName: "bitchatPrivateInlineComposer"
                active: page.composerInline && !page.controller.requestShown
                visible: active
                Layout.fillWidth: true
                sourceComponent: composerRegion
            }
        }
    }

    // The page's own feedback: "Message copied" for a while, or "Content
    // hidden on this device." with its Cancel until answered. Its feedback
    // surface keeps the read pass from counting what it covers.
    SnackBar {
        id: snack
        objectName: "bitchatPrivateSnack"
        visible: page.controller.snackText.length > 0
        text: page.controller.snackText
        BitchatFeedbackSurface {
            anchors.fill: parent
        }
        KitButton {
            objectName: "bitchatPrivateSnackCancel"
            visible: page.controller.snackPersists
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            variant: "text"
            inkColor: AppTheme.surface
            text: page.t.cancel
            Accessible.name: text
            onClicked: page.controller.undoHide(page.built)
        }
        Timer {
            running: snack.visible && !page.controller.snackPersists
            interval: 4000
            onTriggered: page.controller.dismissSnack()
        }
    }
}
