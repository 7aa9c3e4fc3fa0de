// Adding a contact in person: the hint, a card per contact added, a
// pairing card per in-person request, the failure line, then the progress
// ring, the nearby devices with the connection options, or the stopped
// search with its retry. What shows is InPersonAddController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People
import Ulvoxen.Contacts

Page {
    id: page
    objectName: "inPersonAddPage"
    required property InPersonAddController controller
    readonly property var t: controller.texts
    title: t.title
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: title
    Component.onCompleted: Qt.callLater(() => { if (page.controller) page.controller.start() })

    header: TopBar {
        title: page.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 16
            width: Math.min(body.width, 720) - 32
            spacing: 0

            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "person_add"
                size: 48
                color: AppTheme.primary
            }
            Label {
                objectName: "inPersonHint"
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: page.t.hint
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { implicitHeight: 24 }

            Repeater {
                model: page.controller.added
                delegate: Card {
                    id: addedCard
                    required property var modelData
                    objectName: "inPersonAdded-" + modelData.id
                    Layout.fillWidth: true
                    Layout.bottomMargin: 12
                    spacing: 0
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "verified_user"
                        size: 36
                        color: AppTheme.primary
                    }
                    Item { implicitHeight: 8 }
                    Label {
                        objectName: "inPersonAddedTitle"
                        Layout.fillWidth: true
                        text: page.t.added
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: Math.round(22 * AppTheme.textScale)
                        color: AppTheme.onSurface
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    NicknameText {
                        objectName: "inPersonAddedName"
                        Layout.fillWidth: true
                        nickname: addedCard.modelData.name
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurface
                    }
                    Item { implicitHeight: 16 }
                    KitButton {
                        objectName: "inPersonChat-" + addedCard.modelData.id
                        Layout.alignment: Qt.AlignHCenter
                        text: page.t.chat
                        enabled: addedCard.modelData.chatEnabled
                        Accessible.description: addedCard.modelData.name
                        onClicked: page.controller.chat(addedCard.modelData.id)
                    }
                    KitButton {
                        objectName: "inPersonCard-" + addedCard.modelData.id
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 8
                        visible: addedCard.modelData.cardOffered
                        variant: "text"
                        text: page.t.card
                        onClicked: page.controller.exchangeCard(addedCard.modelData.id)
                    }
                }
            }

            Repeater {
                model: page.controller.requests
                delegate: PairingCard {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.bottomMargin: 12
                    request: modelData.request
                    scope: modelData.scope
                }
            }

            Label {
                objectName: "inPersonUnavailable"
                Layout.fillWidth: true
                Layout.bottomMargin: 12
                visible: page.controller.unavailable
                text: page.t.unavailable
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            ColumnLayout {
                objectName: "inPersonProgress"
                Layout.fillWidth: true
                visible: page.controller.section === "progress"
                spacing: 8
                ProgressRing {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 28
                    implicitHeight: 28
                    running: parent.visible
                }
                Label {
                    objectName: "inPersonWaiting"
                    Layout.fillWidth: true
                    visible: page.controller.waiting
                    text: page.t.waiting
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            ColumnLayout {
                objectName: "inPersonNearby"
                Layout.fillWidth: true
                visible: page.controller.section === "nearby"
                spacing: 8
                Repeater {
                    model: page.controller.nearby
                    delegate: ItemDelegate {
                        id: nearbyRow
                        required property var modelData
                        objectName: "inPersonNearby-" + modelData.alias
                        Layout.fillWidth: true
                        implicitHeight: Math.max(56, rowContent.implicitHeight + 16)
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.label
                        onClicked: page.controller.request(modelData.alias)
                        background: Rectangle {
                            radius: 12
                            color: AppTheme.surfaceContainerHighest
                        }
                        contentItem: RowLayout {
                            id: rowContent
                            spacing: 12
                            SocialAvatar {
                                name: nearbyRow.modelData.name
                                personSymbol: nearbyRow.modelData.name.length === 0
                                radiusSize: 12
                            }
                            NicknameText {
                                Layout.fillWidth: true
                                nickname: nearbyRow.modelData.label
                                wrapMode: Text.Wrap
                                color: AppTheme.onSurface
                                Accessible.ignored: true
                            }
                            Icon {
                                name: "chevron_right"
                                color: AppTheme.onSurfaceVariant
                            }
                        }
                    }
                }
                Label {
                    objectName: "inPersonNoDevices"
                    Layout.fillWidth: true
                    visible: page.controller.nearby.length === 0
                    text: page.t.noDevices
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { implicitHeight: 8 }
                KitButton {
                    objectName: "inPersonConnectionOptions"
                    Layout.alignment: Qt.AlignHCenter
                    variant: "outlined"
                    iconName: "wifi_tethering"
                    text: page.t.options
                    onClicked: page.controller.openConnectionOptions()
                }
            }

            ColumnLayout {
                objectName: "inPersonStopped"
                Layout.fillWidth: true
                visible: page.controller.section === "stopped"
                spacing: 16
                Label {
                    objectName: "inPersonSearchStopped"
                    Layout.fillWidth: true
                    text: page.t.stopped
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "inPersonRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: page.t.retry
                    onClicked: page.controller.start()
                }
            }
        }
    }
}
