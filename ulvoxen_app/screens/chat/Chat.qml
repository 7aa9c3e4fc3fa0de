// One private conversation: the app bar with the contact's name and
// presence, the messages newest at the bottom (a day header above the
// oldest message of each day, one bubble or contact card per message), and
// the input bar the conversation's state calls for. Every rule is
// ChatController's; the list is its ChatListModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt.labs.qmlmodels
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bubbles
import Ulvoxen.People
import Ulvoxen.Chat

Page {
    id: page
    objectName: "chatPage"
    required property ChatController controller
    readonly property var t: controller.texts
    // The keyboard leaves less than 200 units above it.
    readonly property bool compact: Qt.inputMethod.visible
        && page.height - Qt.inputMethod.keyboardRectangle.height < 200
    Accessible.role: Accessible.Pane
    Accessible.name: controller.name
    background: Rectangle { color: AppTheme.surfaceContainerLow }
    Component.onCompleted: {
        page.controller.composer = composerModel
        page.controller.setView(page)
        Qt.callLater(() => { if (page.controller) page.controller.start() })
    }

    Binding {
        target: page.controller
        property: "compact"
        value: page.compact
    }

    Connections {
        target: page.controller
        // The row that asked for this may not be laid out yet, and the
        // list's origin and height move apart until it is: the target is
        // read from a positioned view, not computed from those figures.
        function onScrollToBottom(animated) {
            list.forceLayout()
            scroller.stop()
            if (!animated) {
                list.positionViewAtBeginning()
                return
            }
            const from = list.contentY
            list.positionViewAtBeginning()
            const to = list.contentY
            list.contentY = from
            scroller.from = from
            scroller.to = to
            scroller.restart()
        }
    }

    header: ToolBar {
        id: bar
        objectName: "chatAppBar"
        visible: !page.compact
        implicitHeight: visible ? Math.max(64, heading.implicitHeight + 16) : 0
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
            anchors.rightMargin: 8
            spacing: 8
            KitIconButton {
                objectName: "chatBack"
                iconName: "arrow_back"
                label: page.t.back
                color: AppTheme.onSurface
                onClicked: page.controller.closeRequested()
            }
            // The person's avatar opens their profile while it may be opened.
            AbstractButton {
                objectName: "chatProfileAvatar"
                visible: page.controller.profileAvailable
                implicitWidth: 48
                implicitHeight: 48
                Accessible.role: Accessible.Button
                Accessible.name: page.controller.profileText
                Accessible.onPressAction: clicked()
                ToolTip.visible: hovered
                ToolTip.text: page.controller.profileText
                hoverEnabled: true
                contentItem: Item {
                    SocialAvatar {
                        anchors.centerIn: parent
                        name: page.controller.name
                        radiusSize: 16
                        personSymbol: page.controller.name.length === 0
                    }
                }
                onClicked: page.controller.openProfile()
            }
            SocialAvatar {
                visible: !page.controller.profileAvailable
                name: page.controller.name
                radiusSize: 16
                personSymbol: page.controller.name.length === 0
            }
            ColumnLayout {
                id: heading
                Layout.fillWidth: true
                spacing: 0
                NicknameText {
                    objectName: "chatName"
                    Layout.fillWidth: true
                    nickname: page.controller.name
                    font.pixelSize: Math.round(18 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: page.controller.name
                }
                RowLayout {
                    spacing: 4
                    StatusIndicator { status: page.controller.status }
                    Label {
                        objectName: "chatStatus"
                        text: page.controller.statusText
                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                        color: AppTheme.onSurfaceVariant
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            VerificationStatus {
                deviceId: page.controller.deviceId
                compact: true
                Layout.maximumWidth: 36
            }
            KitIconButton {
                id: menuButton
                objectName: "chatMenu"
                iconName: "more_vert"
                label: page.t.menu
                color: AppTheme.onSurface
                enabled: !page.controller.menuBusy
                onClicked: {
                    contactMenu.entries = page.controller.menu()
                    contactMenu.open()
                }
                Menu {
                    id: contactMenu
                    objectName: "chatContactMenu"
                    // A popup takes its style from the window, not from the
                    // themed root: without these it stays light in the dark theme.
                    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
                    Material.background: AppTheme.surfaceContainerLow
                    property var entries: []
                    y: menuButton.height
                    // The style's menu is 200 wide whatever its entries, which
                    // cut "Share my contact details" and "Clear Message
                    // History" short: the widest label sets it, within the page.
                    width: Math.min(page.width - 16, Math.max(200, widestEntry + 32 + 32))
                    readonly property real widestEntry: {
                        let widest = 0
                        for (const entry of entries) {
                            const mark = entry.checkable === true ? 32 : 0
                            widest = Math.max(widest, chatMenuFont.advanceWidth(entry.label) + mark)
                        }
                        return Math.ceil(widest)
                    }
                    Repeater {
                        model: contactMenu.entries
                        MenuItem {
                            id: entryItem
                            required property var modelData
                            objectName: modelData.key
                            enabled: modelData.enabled
                            // "Always translate" carries its own check mark
                            // before the label (the style's indicator would
                            // sit over the custom content).
                            readonly property bool markable: modelData.checkable === true
                            Accessible.checkable: markable
                            Accessible.checked: modelData.checked === true
                            implicitHeight: Math.max(48, column.implicitHeight + 16)
                            Accessible.name: modelData.detail ? modelData.label + ", " + modelData.detail : modelData.label
                            contentItem: RowLayout {
                                spacing: 12
                                Icon {
                                    visible: entryItem.markable
                                    name: "check"
                                    size: 20
                                    color: entryItem.modelData.checked === true ? AppTheme.primary : "transparent"
                                }
                                ColumnLayout {
                                    id: column
                                    spacing: 4
                                    Layout.fillWidth: true
                                    Label {
                                        text: entryItem.modelData.label
                                        color: entryItem.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                                        Layout.fillWidth: true
                                        elide: Text.ElideRight
                                    }
                                    Label {
                                        visible: text.length > 0
                                        text: entryItem.modelData.detail
                                        color: AppTheme.onSurfaceVariant
                                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                }
                            }
                            onTriggered: page.controller.menuChosen(modelData.value)
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The requests the user answers or asked for, above the list.
        Flickable {
            id: topRequests
            objectName: "chatTopRequests"
            Layout.fillWidth: true
            Layout.maximumWidth: 1000
            Layout.alignment: Qt.AlignHCenter
            visible: page.controller.topRequests.length > 0
            Layout.preferredHeight: visible ? Math.min(112, topColumn.implicitHeight) : 0
            contentHeight: topColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: topColumn
                x: 12
                width: topRequests.width - 24
                topPadding: 8
                bottomPadding: 8
                spacing: 8
                Repeater {
                    model: page.controller.topRequests
                    delegate: ChatRequestCard {
                        objectName: "chatTopRequest"
                        width: topColumn.width
                        onChosen: (request) => page.controller.requestChosen(request)
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "chatMessages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 1000
            Layout.alignment: Qt.AlignHCenter
            clip: true
            verticalLayoutDirection: ListView.BottomToTop
            model: page.controller.entries
            topMargin: 20
            bottomMargin: 20
            cacheBuffer: 800
            Accessible.role: Accessible.List
            Accessible.name: page.controller.name
            // The top end holds the oldest loaded message.
            onAtYBeginningChanged: if (atYBeginning && count > 0) page.controller.scrolledToTop()
            onCountChanged: if (atYBeginning && count > 0) Qt.callLater(() => {
                if (list.atYBeginning) page.controller.scrolledToTop()
            })

            NumberAnimation {
                id: scroller
                target: list
                property: "contentY"
                duration: 300
                easing.type: Easing.OutCubic
            }

            // Under the newest message, from the top down: the introduction,
            // what the conversation is waiting for, the live video and
            // Internet delivery rows, the resumed line, the renewal prompt
            // while consent expired, and the card the conversation's state
            // calls for, next to the input bar.
            header: Column {
                width: list.width
                spacing: 8
                Label {
                    objectName: "chatIntroduction"
                    visible: text.length > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.controller.introductionText
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // The user's own request carries the waiting line; without
                // one, the line stands alone.
                Repeater {
                    model: page.controller.waitingRequests
                    delegate: ChatRequestCard {
                        objectName: "chatWaitingRequest"
                        x: 12
                        width: list.width - 24
                        onChosen: (request) => page.controller.requestChosen(request)
                    }
                }
                Label {
                    objectName: "chatWaiting"
                    visible: text.length > 0 && page.controller.waitingRequests.length === 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.controller.waitingText
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: "live"
                }
                ListTile {
                    objectName: "chatLiveVideo"
                    visible: page.controller.liveVideoShown
                    width: parent.width
                    leadingIcon: "videocam"
                    title: page.controller.texts.liveVideo
                    onClicked: page.controller.liveVideoChosen()
                }
                ListTile {
                    objectName: "private-internet-conversation-details"
                    visible: title.length > 0
                    width: parent.width
                    leadingIcon: "public"
                    title: page.controller.privateInternetText
                    onClicked: page.controller.privateInternetChosen()
                }
                Label {
                    objectName: "chatResumed"
                    visible: text.length > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.controller.resumedText
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: "live"
                }
                Loader {
                    active: page.controller.consentExpired
                    width: parent.width
                    sourceComponent: ChatRenewalPrompt { chat: page.controller }
                }
                // The confirmation, else the identity change, else the
                // cancelled renewal. Each card is made for one controller
                // and goes with it (a repeater over it), so that no binding
                // of a card reads a controller that was just replaced.
                ContactConfirmationCard {
                    x: 12
                    width: list.width - 24
                    visible: text.length > 0
                    text: page.controller.confirmationText
                }
                Repeater {
                    model: page.controller.identityCard ? [page.controller.identityCard] : []
                    delegate: ContactIdentityChangeCard {
                        required property QtObject modelData
                        x: 12
                        width: list.width - 24
                        controller: modelData
                    }
                }
                Repeater {
                    model: page.controller.cancelledCard ? [page.controller.cancelledCard] : []
                    delegate: ContactRenewalCancelledCard {
                        required property QtObject modelData
                        x: 12
                        width: list.width - 24
                        controller: modelData
                    }
                }
            }
            // Above the oldest message while a page loads.
            footer: Item {
                width: list.width
                height: page.controller.loadingMore ? 56 : 0
                ProgressRing {
                    objectName: "chatLoadingMore"
                    anchors.centerIn: parent
                    visible: page.controller.loadingMore
                }
            }

            delegate: DelegateChooser {
                role: "kind"
                DelegateChoice {
                    roleValue: "card"
                    delegate: Column {
                        id: cardRow
                        required property string uniqueId
                        required property string dayHeader
                        required property string dayKey
                        required property int revision
                        width: ListView.view ? ListView.view.width : 360
                        ChatDayHeader { text: cardRow.dayHeader; key: cardRow.dayKey; width: cardRow.width }
                        ChatEntry {
                            id: cardEntry
                            chat: page.controller
                            uniqueId: cardRow.uniqueId
                            revision: cardRow.revision
                        }
                        ContactCardBubble {
                            width: cardRow.width
                            controller: cardEntry.card
                        }
                    }
                }
                DelegateChoice {
                    roleValue: "bubble"
                    delegate: Column {
                        id: bubbleRow
                        required property string uniqueId
                        required property bool retained
                        required property string dayHeader
                        required property string dayKey
                        required property int revision
                        width: ListView.view ? ListView.view.width : 360
                        ChatDayHeader { text: bubbleRow.dayHeader; key: bubbleRow.dayKey; width: bubbleRow.width }
                        ChatEntry {
                            id: bubbleEntry
                            chat: page.controller
                            uniqueId: bubbleRow.uniqueId
                            revision: bubbleRow.revision
                        }
                        ChatBubble {
                            width: bubbleRow.width
                            controller: bubbleEntry.bubble
                        }
                        Loader {
                            active: bubbleRow.retained
                            width: bubbleRow.width
                            sourceComponent: ChatRenewalPrompt {
                                chat: page.controller
                                uniqueId: bubbleRow.uniqueId
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            id: inputArea
            objectName: "chatInputArea"
            Layout.fillWidth: true
            visible: page.controller.inputBar !== "none"
            implicitHeight: visible ? inputColumn.implicitHeight + (page.compact ? 8 : 24) : 0
            color: AppTheme.surface
            Rectangle {
                width: parent.width
                height: 1
                color: AppTheme.outlineVariant
            }
            ColumnLayout {
                id: inputColumn
                x: (parent.width - width) / 2
                y: page.compact ? 4 : 12
                width: Math.min(parent.width - 24, 1000)
                spacing: 4
                QuotedMessage {
                    objectName: "chatQuote"
                    Layout.fillWidth: true
                    visible: page.controller.hasQuote
                    text: page.controller.quoteText
                    removable: true
                    compact: page.compact
                    onRemoveRequested: page.controller.clearQuote()
                }
                MessageComposer {
                    id: composer
                    objectName: "private-message-composer"
                    Layout.fillWidth: true
                    visible: page.controller.inputBar === "composer" || page.controller.inputBar === "readOnly"
                    compact: page.compact
                    model: ComposerModel { id: composerModel }
                    onAttachRequested: attachMenu.open()
                    onQuickMessageRequested: page.controller.express()
                }
                RowLayout {
                    objectName: "chatRecordingBar"
                    Layout.fillWidth: true
                    visible: page.controller.inputBar === "recording"
                    KitIconButton {
                        objectName: "chatRecordingCancel"
                        iconName: "delete"
                        label: page.t.cancel
                        color: AppTheme.error
                        onClicked: page.controller.cancelVoice()
                    }
                    Label {
                        objectName: "chatRecordingSeconds"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.controller.recordingText
                        color: AppTheme.error
                        font.pixelSize: Math.round(24 * AppTheme.textScale)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KitIconButton {
                        objectName: "chatRecordingStop"
                        iconName: "stop"
                        label: page.t.stopRecording
                        color: AppTheme.error
                        onClicked: page.controller.voicePressed()
                    }
                }
                RowLayout {
                    objectName: "chatReviewBar"
                    Layout.fillWidth: true
                    visible: page.controller.inputBar === "review"
                    KitIconButton {
                        objectName: "chatReviewCancel"
                        iconName: "delete"
                        label: page.t.cancel
                        color: AppTheme.error
                        onClicked: page.controller.cancelVoice()
                    }
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.t.recordingReady
                        color: AppTheme.onSurface
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KitIconButton {
                        objectName: "chatReviewSend"
                        iconName: "send"
                        label: page.t.sendMessage
                        color: AppTheme.primary
                        enabled: page.controller.voiceSendEnabled
                        onClicked: page.controller.sendVoice()
                    }
                }
                KitButton {
                    objectName: "chatConnect"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 48
                    visible: page.controller.inputBar === "connect"
                    iconName: "power_settings_new"
                    text: page.t.connect
                    enabled: page.controller.connectEnabled
                    onClicked: page.controller.connectDevice()
                }
            }
        }
    }

    Menu {
        id: attachMenu
        objectName: "chatAttachMenu"
        Material.theme: AppTheme.dark ? Material.Dark : Material.Light
        Material.background: AppTheme.surfaceContainerLow
        y: page.height - height - inputArea.height
        Repeater {
            model: page.controller.attachmentEntries
            MenuItem {
                required property var modelData
                objectName: "chatAttach-" + modelData.value
                text: modelData.label
                Accessible.name: modelData.label
                onTriggered: page.controller.attach(modelData.value)
            }
        }
    }

    // The conversation menu's labels, measured to size the menu.
    FontMetrics {
        id: chatMenuFont
        font.pixelSize: Math.round(16 * AppTheme.textScale)
    }
}
