// The home of the application: four tabs (Chats, Around me, Emergency,
// Settings) behind a navigation rail in a wide window or a bottom bar, a top
// bar with the selected tab's title, the moments button (on Chats, while
// sociable mode is on) and the SOS button, and the
// new-conversation button on Chats. A tab is built at its first selection
// and then kept with its state. The controller announces the interface as
// ready, starts the transport and offers notifications; it also opens the
// views the tabs ask for (the new-conversation sheet, the connection panel,
// the connection health page, the pairing dialog of a request).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Bitchat
import Ulvoxen.Kit
import Ulvoxen.Home
import Ulvoxen.People
import Ulvoxen.Groups
import Ulvoxen.SettingsTab
import Ulvoxen.Area
import Ulvoxen.Emergency

Page {
    id: home
    objectName: "homeShell"
    title: shell.title
    Accessible.name: shell.title
    readonly property bool wide: KitLayout.usesRail(width)
    // Linux has no on-screen keyboard inset.
    property bool keyboardOpen: false
    readonly property bool newConversationShown: shell.selectedIndex === 0 && !home.keyboardOpen
    readonly property int newConversationMargin: 16
    // What the new-conversation button takes at the bottom of the Chats tab
    // (read here: inside the list the name is the list's own signal).
    readonly property real newConversationInset:
        newConversationShown ? newConversation.height + 2 * newConversationMargin : 0
    background: Rectangle { color: AppTheme.pageBackground }

    HomeShellController {
        id: shell
        objectName: "homeShellController"
    }


    header: ToolBar {
        visible: !home.keyboardOpen
        implicitHeight: 64
        background: Rectangle { color: AppTheme.surface }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            Label {
                objectName: "homeTitle"
                Layout.fillWidth: true
                text: shell.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            KitIconButton {
                objectName: "home-moments"
                visible: shell.momentsShown
                iconName: "web_stories"
                label: shell.momentsText
                onClicked: shell.openMoments()
            }
            Button {
                id: sos
                objectName: "home-sos"
                text: "SOS"
                enabled: shell.canCommunicate
                Layout.minimumWidth: 48
                Layout.minimumHeight: 48
                Accessible.name: shell.sosText
                onClicked: shell.openSos()
                ToolTip.visible: hovered
                ToolTip.text: shell.sosText
                contentItem: Label {
                    text: sos.text
                    font.bold: true
                    color: AppPalette.onEmergency
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.ignored: true
                }
                background: Rectangle {
                    radius: 8
                    color: AppPalette.emergency
                    opacity: sos.enabled ? 1 : 0.5
                }
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        AdaptiveNavigation {
            id: rail
            objectName: "homeRail"
            visible: home.wide && !home.keyboardOpen
            Layout.preferredWidth: 80
            Layout.fillHeight: true
            windowWidth: home.width
            keyPrefix: "home-rail-"
            current: shell.selectedIndex
            destinations: navigation.destinations
            onChosen: (index) => shell.selectTab(index)
        }
        Rectangle {
            visible: rail.visible
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: AppTheme.outlineVariant
        }

        StackLayout {
            id: tabs
            objectName: "homeTabs"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: shell.selectedIndex

            Loader {
                objectName: "homeTab0"
                active: shell.builtTabs.indexOf(0) >= 0
                sourceComponent: Item {
                    ConversationList {
                        id: chatsList
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(parent.width, 900)
                        height: parent.height
                        peopleMode: false
                        active: shell.selectedIndex === 0
                        bottomInset: home.newConversationInset
                        invitationCards: Component { GroupInvitationCards {} }
                        bitchatCards: Component {
                            ColumnLayout {
                                spacing: 0
                                BitchatInformationCard {
                                    Layout.fillWidth: true
                                    active: shell.selectedIndex === 0
                                }
                                BitchatRoomTile {
                                    Layout.fillWidth: true
                                    active: shell.selectedIndex === 0
                                }
                                BitchatPrivateThreads {
                                    Layout.fillWidth: true
                                    active: shell.selectedIndex === 0
                                    query: chatsList.searchText
                                }
                            }
                        }
                        onNewConversation: shell.openNewConversation()
                        onRequestChosen: (request) => shell.openRequest(request)
                        onOpenGroups: shell.openGroups()
                        onOpenGroup: (id) => shell.openGroup(id)
                        onSelfTest: shell.openSelfTest()
                    }
                }
            }
            Loader {
                objectName: "homeTab1"
                active: shell.builtTabs.indexOf(1) >= 0
                sourceComponent: AroundMePage {
                    active: shell.selectedIndex === 1
                    keyboardVisible: home.keyboardOpen
                    renewalName: shell.renewalName
                    bitchatPeople: Component {
                        BitchatPeople {
                            active: shell.selectedIndex === 1
                            listPeople: true
                        }
                    }
                }
            }
            Loader {
                objectName: "homeTab2"
                active: shell.builtTabs.indexOf(2) >= 0
                sourceComponent: EmergencyPage {}
            }
            Loader {
                objectName: "homeTab3"
                active: shell.builtTabs.indexOf(3) >= 0
                sourceComponent: SettingsPage {
                    embedded: true
                    active: shell.selectedIndex === 3
                    onConnectionOptionsChosen: shell.openConnectionPanel()
                    onConnectionHealthChosen: shell.openConnectionHealth()
                }
            }
        }
    }

    footer: AdaptiveNavigation {
        id: navigation
        objectName: "homeBottomBar"
        visible: !home.wide && !home.keyboardOpen
        height: visible ? barHeight : 0
        windowWidth: home.width
        keyPrefix: "home-tab-"
        current: shell.selectedIndex
        destinations: [
            {label: shell.tabTitles[0] || "", icon: "chat_bubble_outline", badge: shell.requestBadge},
            {label: shell.tabTitles[1] || "", icon: "radar", badge: 0},
            {label: shell.tabTitles[2] || "", icon: "health_and_safety", badge: 0},
            {label: shell.tabTitles[3] || "", icon: "settings", badge: 0}
        ]
        onChosen: (index) => shell.selectTab(index)
    }

    RoundButton {
        id: newConversation
        objectName: "home-new-conversation"
        visible: home.newConversationShown
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: home.newConversationMargin
        height: 56
        radius: 16
        text: shell.newConversationText
        icon.source: ""
        Accessible.name: shell.newConversationText
        ToolTip.visible: hovered
        ToolTip.text: shell.newConversationText
        contentItem: RowLayout {
            spacing: 8
            Icon { name: "add"; color: AppTheme.onPrimary }
            Label { text: newConversation.text; color: AppTheme.onPrimary; Accessible.ignored: true }
        }
        background: Rectangle { radius: 16; color: AppTheme.primary }
        onClicked: shell.openNewConversation()
    }

}
