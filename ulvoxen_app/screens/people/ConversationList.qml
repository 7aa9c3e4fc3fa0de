// The conversation list of the Chats tab (peopleMode false) and the people
// list of the area page (peopleMode true): the search field, one row per
// person or group and the empty state; above the rows, in conversation
// mode, one card per identity change, per pending connection request and
// per introduction and per pending group invitation, and the row that
// opens the groups list while some groups cannot be opened. The controller
// decides every rule and text; rows come from its model, which changes row
// by row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People
import Ulvoxen.Social

Item {
    id: list
    objectName: "conversationList"
    property bool peopleMode: false
    property bool active: true
    // The height a floating button takes at the bottom edge: the empty
    // state keeps its controls above it.
    property real bottomInset: 0
    // The pending group invitations' cards, given by the host: they are the
    // groups library's, and the groups' screens build on the people views.
    property Component invitationCards: null
    // The Bitchat entries above the invitations (the information card, the
    // room tile and the private threads), given by the host as well: they
    // are the Bitchat screens'.
    property Component bitchatCards: null
    // The Bitchat people heard nearby, in people mode (above the rows or the
    // empty state), given by the host; it takes the search text.
    property Component bitchatPeople: null
    // The search text as typed, for the hosted Bitchat threads.
    readonly property string searchText: controller.search
    signal openGroup(string id)
    // The groups list, from the recovery row.
    signal openGroups()
    // A request that only asks to verify a contact opens the pairing dialog.
    signal requestChosen(QtObject request)
    signal newConversation()
    signal selfTest()

    ConversationListController {
        id: controller
        objectName: "conversationListController"
        peopleMode: list.peopleMode
        active: list.active
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SegmentedButton {
            objectName: "peopleViewChoice"
            visible: controller.radarOffered
            // The segments share the row's width: without it the row has
            // none to share and draws nothing.
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            model: [{label: controller.listText, tooltip: ""}, {label: controller.radarText, tooltip: ""}]
            current: controller.radarChosen ? 1 : 0
            onChosen: (index) => { list.forceActiveFocus(); controller.radarChosen = index === 1 }
        }

        HomeNotice {
            shown: !list.peopleMode
            Layout.fillWidth: true
        }

        OutlinedTextField {
            id: search
            objectName: "conversationSearch"
            visible: controller.searchVisible
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            label: controller.searchLabel
            leadingIcon: "search"
            onTextChanged: controller.search = text
        }

        // The radar in place of the rows, below the search field; it claims
        // the Bluetooth people signals only while it exists, so it is made
        // only while chosen.
        Loader {
            objectName: "peopleRadarSection"
            active: controller.radarShown
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: ScrollView {
                id: radarScroll
                contentWidth: availableWidth
                clip: true
                // The radar draws the people as the list shows them: a search
                // or a sort of the list is what the radar shows.
                PeopleRadar {
                    width: radarScroll.availableWidth
                    view: PeopleRadarView { list: controller }
                }
            }
        }

        ListTile {
            objectName: "groupRecoveryRow"
            visible: controller.groupRecoveryShown
            Layout.fillWidth: true
            title: controller.groupRecoveryText
            leadingIcon: "folder_off"
            onClicked: list.openGroups()
        }

        ListView {
            id: rows
            objectName: "discussions-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !controller.emptyStateShown && !controller.radarShown
            clip: true
            boundsBehavior: Flickable.DragAndOvershootBounds
            model: controller.model
            // A card that comes or grows above the rows would otherwise push
            // the list's top out of view: a list shown from its top stays
            // at its top, so a new request is seen at once.
            property bool atTop: true
            onMovementEnded: atTop = atYBeginning
            onOriginYChanged: if (atTop && !moving) contentY = originY
            header: Column {
                objectName: "conversationRequests"
                width: rows.width
                // A new contact's confirmation still outstanding, one card
                // each, above everything else: the waiting line, read out
                // as it comes; it goes once the confirmation does.
                Repeater {
                    model: controller.confirmations
                    delegate: Item {
                        id: confirmation
                        required property var modelData
                        width: rows.width
                        height: confirmationCard.height + 8
                        Card {
                            id: confirmationCard
                            objectName: "contact-confirmation-" + confirmation.modelData.person
                            x: 12
                            y: 8
                            width: parent.width - 24
                            Label {
                                objectName: "contactConfirmationText"
                                Layout.fillWidth: true
                                text: confirmation.modelData.text
                                wrapMode: Text.Wrap
                                color: AppTheme.onSurface
                                Accessible.role: Accessible.AlertMessage
                                Accessible.name: text
                            }
                        }
                    }
                }
                // The identity-change cards, one per person, above the requests.
                Repeater {
                    model: controller.contactNotices
                    delegate: Item {
                        id: notice
                        required property var modelData
                        width: rows.width
                        height: noticeCard.height + 8
                        ContactIdentityChangeCard {
                            id: noticeCard
                            objectName: "contact-notice-" + notice.modelData.personId
                            x: 12
                            y: 8
                            width: parent.width - 24
                            controller: notice.modelData.controller
                        }
                    }
                }
                // A renewal the other person cancelled, under that person.
                Repeater {
                    model: controller.renewalCancelledCards
                    delegate: Item {
                        id: cancelled
                        required property var modelData
                        width: rows.width
                        height: cancelledCard.height + 8
                        ContactRenewalCancelledCard {
                            id: cancelledCard
                            objectName: "renewal-cancelled-" + cancelled.modelData.personId
                            x: 12
                            y: 8
                            width: parent.width - 24
                            controller: cancelled.modelData.controller
                        }
                    }
                }
                Label {
                    objectName: "conversationRequestsHeading"
                    visible: controller.requestsHeading.length > 0
                    x: 16
                    width: rows.width - 32
                    topPadding: 12
                    text: controller.requestsHeading
                    elide: Text.ElideRight
                    font.bold: true
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Repeater {
                    model: controller.requests
                    delegate: Item {
                        id: slot
                        required property var modelData
                        width: rows.width
                        height: card.height + 8
                        Loader {
                            id: card
                            x: 12
                            y: 8
                            width: parent.width - 24
                            sourceComponent: slot.modelData.wave === true ? waveCard
                                             : slot.modelData.verificationOnly ? verificationCard : pairingCard
                        }
                        Component {
                            id: waveCard
                            SociableRequestCard {
                                objectName: "sociableRequest-" + (slot.modelData.outgoing ? "sent" : "received")
                                name: slot.modelData.name
                                outgoing: slot.modelData.outgoing
                                statusText: slot.modelData.waveText
                                onOpened: controller.openWave(slot.modelData.request)
                            }
                        }
                        Component {
                            id: pairingCard
                            PairingCard { request: slot.modelData.request }
                        }
                        Component {
                            id: verificationCard
                            Card {
                                padding: 0
                                ListTile {
                                    objectName: "verificationRequest"
                                    Layout.fillWidth: true
                                    title: slot.modelData.title
                                    leadingIcon: "verified_user"
                                    trailing: Icon { name: "chevron_right"; color: AppTheme.onSurfaceVariant }
                                    onClicked: list.requestChosen(slot.modelData.request)
                                }
                            }
                        }
                    }
                }
                // Introductions by a known contact, answered on a pairing card.
                Repeater {
                    model: controller.introductions
                    delegate: Item {
                        id: introduction
                        required property var modelData
                        width: rows.width
                        height: introductionCard.height + 8
                        PairingCard {
                            id: introductionCard
                            objectName: "introduction-" + introduction.modelData.uid
                            x: 12
                            y: 8
                            width: parent.width - 24
                            request: introduction.modelData.request
                            introducer: introduction.modelData.introducer
                            introductionNote: introduction.modelData.note
                        }
                    }
                }
                Loader {
                    objectName: "conversationBitchat"
                    width: rows.width
                    visible: !list.peopleMode
                    active: list.bitchatCards !== null && !list.peopleMode && !controller.emptyStateShown
                    sourceComponent: list.bitchatCards
                }
                Loader {
                    objectName: "conversationBitchatPeople"
                    width: rows.width
                    visible: list.peopleMode
                    active: list.bitchatPeople !== null && list.peopleMode && !controller.emptyStateShown
                    sourceComponent: list.bitchatPeople
                    onLoaded: item.query = Qt.binding(function() { return controller.search.toLowerCase() })
                }
                // The pending group invitations, as the groups list shows them.
                Loader {
                    width: rows.width
                    visible: !list.peopleMode
                    active: list.invitationCards !== null
                    sourceComponent: list.invitationCards
                }
                // The private rooms, in key order, above the people and
                // groups; "Show more" reads the next page.
                Repeater {
                    model: controller.rooms
                    delegate: ListTile {
                        required property string key
                        required property string name
                        objectName: "privateRoom-" + key
                        width: rows.width
                        title: name
                        leadingIcon: "forum"
                        onClicked: controller.openRoom(key)
                    }
                }
                KitButton {
                    objectName: "privateRoomsMore"
                    x: 16
                    visible: controller.rooms !== null && controller.rooms.moreMayExist
                    enabled: controller.rooms !== null && !controller.rooms.loading
                    variant: "text"
                    text: controller.roomOlderText
                    onClicked: controller.rooms.showMore()
                }
            }
            footer: Item { width: 1; height: 88 }
            delegate: DeviceCard {
                width: rows.width
                conversationMode: !list.peopleMode
                onTapped: model.isGroup ? list.openGroup(model.id) : controller.openPerson(model.id)
                onMenuChosen: (value) => controller.choosePersonAction(model.id, value)
            }
        }

        Flickable {
            id: empty
            objectName: "conversationEmpty"
            visible: controller.emptyStateShown && !controller.radarShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: list.bottomInset
            clip: true
            // Centred while it fits; at a large text scale it scrolls.
            contentWidth: width
            contentHeight: Math.max(height, emptyColumn.implicitHeight + 24)
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: emptyColumn
                y: Math.max(12, (empty.height - implicitHeight) / 2)
                x: 24
                width: empty.width - 48
                spacing: 12
                // With no rows the Bitchat entries stand above the empty
                // state instead of in the list's header.
                Loader {
                    objectName: "conversationEmptyBitchat"
                    Layout.fillWidth: true
                    Layout.leftMargin: -16
                    Layout.rightMargin: -16
                    visible: active && item !== null && item.implicitHeight > 0
                    active: list.bitchatCards !== null && !list.peopleMode && controller.emptyStateShown
                    sourceComponent: list.bitchatCards
                }
                Loader {
                    objectName: "conversationEmptyBitchatPeople"
                    Layout.fillWidth: true
                    Layout.leftMargin: -16
                    Layout.rightMargin: -16
                    visible: active && item !== null && item.implicitHeight > 0
                    active: list.bitchatPeople !== null && list.peopleMode && controller.emptyStateShown
                    sourceComponent: list.bitchatPeople
                    onLoaded: item.query = Qt.binding(function() { return controller.search.toLowerCase() })
                }
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "people"
                    size: 64
                    color: AppTheme.primary
                }
                Label {
                    objectName: "conversationEmptyTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: controller.emptyTitle
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    objectName: "conversationEmptyHint"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: controller.emptyHint
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                }
                KitButton {
                    objectName: "conversationEmptyAction"
                    // Never wider than the column: a long label at a large
                    // text scale must not widen the texts above it.
                    Layout.maximumWidth: parent.width
                    visible: list.peopleMode
                    Layout.alignment: Qt.AlignHCenter
                    text: controller.emptyButtonText
                    iconName: "link"
                    onClicked: list.newConversation()
                }
                KitButton {
                    objectName: "conversationSelfTest"
                    // Never wider than the column: a long label at a large
                    // text scale must not widen the texts above it.
                    Layout.maximumWidth: parent.width
                    Layout.alignment: Qt.AlignHCenter
                    variant: "text"
                    text: controller.selfTestText
                    onClicked: list.selfTest()
                }
            }
        }
    }
}
