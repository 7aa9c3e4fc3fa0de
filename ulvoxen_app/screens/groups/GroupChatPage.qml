// The conversation of one private group: the app bar with the group's name,
// the members button and the actions menu (none while the keyboard leaves
// too little room: the menu, with Members, then leads the composer), the
// notices that say why the group cannot be used yet, the messages newest at
// the bottom and the composer with its quoted preview. Every rule is
// GroupChatController's; the list is its GroupMessagesModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Groups

Page {
    id: page
    objectName: "groupChatPage"
    // Back leaves through the navigator, which then knows the page is gone
    // and makes the one under it current again.
    RouteLeaver { id: route }
    required property GroupChatController controller
    // The message delegate: the bubble over the row's presentation, with
    // the poll card of a poll post; its actions open the bubble's sheet.
    property Component messageDelegate: GroupMessageBubble {
        required property var poll
        required property var translationSlot
        // The attachment row's model, kept by the controller per post.
        readonly property var attachmentRow: presentation.body === "attachment"
                                             ? page.controller.attachmentRow(presentation.id) : null
        width: ListView.view ? ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin : 320
        pollCard: poll
        translation: translationSlot
        attachmentTile: attachmentRow ? attachmentRow.tile : null
        attachmentPreview: attachmentRow
        onActionsRequested: page.controller.messageActions(presentation.id)
        // A gathering announcement is found and marked read by its text.
        Component.onCompleted: page.controller.announcements.setAnchor(presentation.id, anchorItem)
    }
    readonly property var t: controller.texts
    readonly property real keyboardInset: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    Accessible.role: Accessible.Pane
    Accessible.name: controller.title
    background: Rectangle { color: AppTheme.surfaceContainerLow }

    function updateLayout() {
        if (page.controller) page.controller.setLayout(page.height, page.keyboardInset, 0, 0)
    }
    onHeightChanged: updateLayout()
    onKeyboardInsetChanged: updateLayout()
    Component.onCompleted: {
        page.controller.composer = composerModel
        updateLayout()
    }

    // Made here so that it reads the screens' catalogue.
    ComposerModel { id: composerModel }

    Connections {
        target: page.controller
        function onJumpToNewest() {
            if (list.count > 0) list.positionViewAtBeginning()
        }
    }

    Component {
        id: actionsMenuButton
        KitIconButton {
            id: menuButton
            objectName: includeMembers ? "groupComposerMenu" : "groupActionsMenu"
            iconName: "more_vert"
            label: page.t.actions
            color: AppTheme.onSurface
            implicitWidth: 48
            implicitHeight: 48
            property bool includeMembers: page.controller.compact
            onClicked: {
                actionsMenu.entries = page.controller.menu(menuButton.includeMembers)
                actionsMenu.parent = menuButton
                actionsMenu.y = menuButton.height
                actionsMenu.open()
            }
        }
    }

    // One menu for both buttons: the app bar's, or the composer's in the
    // compact layout.
    Menu {
        id: actionsMenu
        objectName: "groupActionsMenuPopup"
        property var entries: []
        Repeater {
            model: actionsMenu.entries
            MenuItem {
                required property var modelData
                objectName: "groupMenu-" + modelData.value
                text: modelData.text
                height: 48
                Accessible.name: modelData.text
                onTriggered: page.controller.choose(modelData.value)
            }
        }
    }

    header: ToolBar {
        id: bar
        objectName: "groupAppBar"
        visible: page.controller.showsAppBar
        implicitHeight: visible ? 56 : 0
        background: Rectangle {
            color: AppTheme.surface
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: AppTheme.outlineVariant
            }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            spacing: 4
            KitIconButton {
                objectName: "groupBack"
                iconName: "arrow_back"
                label: page.t.back
                color: AppTheme.onSurface
                onClicked: route.leave()
            }
            NicknameText {
                objectName: "groupTitle"
                Layout.fillWidth: true
                nickname: page.controller.title
                font.pixelSize: Math.round(20 * AppTheme.textScale)
                color: AppTheme.onSurface
                elide: Text.ElideRight
                maximumLineCount: 1
                ToolTip.visible: titleHover.hovered
                ToolTip.text: page.controller.title
                HoverHandler { id: titleHover }
                Accessible.role: Accessible.Heading
                Accessible.name: page.controller.title
            }
            // The pinned announcement when there is no room for its banner;
            // made only then, so its key names one item.
            Loader {
                active: page.controller.announcements.showsPin
                visible: active
                sourceComponent: KitIconButton {
                    objectName: "gathering-announcement-banner"
                    iconName: "push_pin"
                    label: page.controller.announcements.title
                    color: AppTheme.onSurface
                    onClicked: page.controller.announcements.locate()
                }
            }
            KitIconButton {
                objectName: "groupMembersButton"
                visible: page.controller.hasGroup
                iconName: "group"
                label: page.t.members
                color: AppTheme.onSurface
                onClicked: page.controller.openMembers()
            }
            Loader {
                active: page.controller.accepted && !page.controller.compact
                visible: active
                sourceComponent: actionsMenuButton
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            spacing: 0

            Button {
                objectName: "groupRescan"
                visible: page.controller.showsRescan
                flat: true
                text: page.t.rescan
                Layout.alignment: Qt.AlignLeft
                Layout.leftMargin: 12
                Accessible.name: text
                onClicked: page.controller.rescan()
            }

            // This organizer's announcement still waits to reach the owner.
            Label {
                objectName: "gatheringAnnouncementPending"
                visible: page.controller.announcements.showsPending
                Layout.leftMargin: 16
                Layout.topMargin: 4
                text: page.controller.announcements.pendingText
                color: AppTheme.onSurfaceVariant
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Loader {
                Layout.fillWidth: true
                active: page.controller.announcements.showsBanner
                visible: active
                sourceComponent: GroupAnnouncementBanner {
                    announcements: page.controller.announcements
                }
            }

            ListView {
                id: list
                objectName: "groupMessages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                verticalLayoutDirection: ListView.BottomToTop
                model: page.controller.model
                readonly property GroupChatController controller: page.controller
                spacing: 6
                topMargin: 12
                bottomMargin: 12
                leftMargin: 12
                rightMargin: 12
                cacheBuffer: 400
                Accessible.role: Accessible.List
                Accessible.name: page.controller.title
                delegate: page.messageDelegate
                Component.onCompleted: page.controller.announcements.setListView(list)
                onHeightChanged: page.controller.setSuggestionRoom(list.height - 4)
                // The distance from the newest end (the list's beginning).
                onContentYChanged: page.controller.setListOffset(list.count > 0
                    ? Math.max(0, (list.originY + list.contentHeight - list.height + list.bottomMargin)
                        - list.contentY) : -1)

                // Under the newest message, from the bottom up: live video,
                // the recovery hint, the permission and leave notices, and
                // the code button or the waiting notice.
                header: Column {
                    width: list.width - list.leftMargin - list.rightMargin
                    spacing: 8
                    ListTile {
                        objectName: "groupLiveVideo"
                        visible: page.controller.showsLiveVideo
                        width: parent.width
                        leadingIcon: "videocam"
                        title: page.t.liveVideo
                        onClicked: page.controller.openLiveVideo()
                    }
                    Repeater {
                        model: [
                            { key: "groupRecoveryHint", text: page.controller.recoveryHint },
                            { key: "groupPermissionNotice", text: page.controller.permissionNotice },
                            { key: "groupLeaveNotice", text: page.controller.leaveNotice },
                            { key: "groupWaiting", text: page.controller.waitingNotice }
                        ]
                        Label {
                            required property var modelData
                            objectName: modelData.key
                            visible: modelData.text.length > 0
                            width: parent.width
                            padding: 4
                            wrapMode: Text.Wrap
                            text: modelData.text
                            color: AppTheme.onSurfaceVariant
                            font.pixelSize: Math.round(14 * AppTheme.textScale)
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    KitButton {
                        objectName: "groupShowCode"
                        visible: page.controller.showsCodeButton
                        text: page.t.showCode
                        iconName: "qr_code"
                        onClicked: page.controller.showCode()
                    }
                }
            }

            // The members offered for the "@" being typed, under the list.
            GroupMentionSuggestions {
                objectName: "groupMentionSuggestions"
                visible: page.controller.showsSuggestions
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 4
                model: page.controller.suggestions
                maximumHeight: Math.max(0, Math.min(192, list.height - 4))
            }

            // The composer area.
            ColumnLayout {
                objectName: "groupComposerArea"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: page.controller.compact ? 0 : 4
                Layout.bottomMargin: page.controller.compact ? 0 : 12
                spacing: 4
                QuotedMessage {
                    objectName: "groupQuote"
                    visible: page.controller.hasQuote
                    Layout.fillWidth: true
                    text: page.controller.quoteText
                    compact: page.controller.compact
                    removable: true
                    onRemoveRequested: page.controller.clearQuote()
                }
                MessageComposer {
                    objectName: "group-message-composer"
                    Layout.fillWidth: true
                    model: composerModel
                    compact: page.controller.compact
                    leadingControl: page.controller.compact && page.controller.accepted ? actionsMenuButton : null
                    onQuickMessageRequested: page.controller.express()
                    onAttachRequested: page.controller.attach()
                }
            }
        }
    }
}
