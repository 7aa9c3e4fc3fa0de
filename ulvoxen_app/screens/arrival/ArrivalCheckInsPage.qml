// The arrival check-ins page: the fall-detection line, the unavailable
// banner, the received check-ins (above the trip while one needs attention),
// the own trip or the introduction, the own check-ins' deliveries, the
// requirements and the rules. Every rule is ArrivalCheckInsController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Arrival

Page {
    id: page
    objectName: "arrivalCheckInsPage"
    required property ArrivalCheckInsController controller
    readonly property var t: controller.texts
    readonly property var trip: controller.trip
    title: controller.title
    Accessible.role: Accessible.Pane
    Accessible.name: controller.title
    background: Rectangle { color: AppTheme.pageBackground }

    header: TopBar {
        title: page.controller.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
    }

    component BodyText: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    component Heading: Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(18 * AppTheme.textScale)
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component Step: RowLayout {
        id: step
        property string icon
        property string text
        Layout.fillWidth: true
        spacing: 12
        Icon { name: step.icon; color: AppTheme.primary }
        BodyText { text: step.text }
    }

    component ReceivedSection: ColumnLayout {
        id: section
        Layout.fillWidth: true
        spacing: 8
        visible: page.controller.received.length > 0
        Heading { text: page.t.watching }
        // Only the section shown makes its cards, so each card's name is one.
        Repeater {
            model: section.visible ? page.controller.received : []
            Card {
                id: card
                required property var modelData
                objectName: "arrivalReceived-" + modelData.id
                Layout.fillWidth: true
                color: modelData.alert ? AppTheme.errorContainer : AppTheme.surfaceContainerLow
                readonly property color ink: modelData.alert ? AppTheme.onErrorContainer : AppTheme.onSurface
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.name
                        wrapMode: Text.Wrap
                        color: card.ink
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        font.weight: Font.Medium
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    KitIconButton {
                        objectName: "arrivalReceivedDelete-" + card.modelData.id
                        label: page.t["delete"]
                        iconName: "close"
                        color: card.ink
                        onClicked: page.controller.removeReceived(card.modelData.id)
                    }
                }
                BodyText {
                    visible: card.modelData.group.length > 0
                    text: card.modelData.group
                    color: card.ink
                }
                BodyText {
                    objectName: "arrivalReceivedStatus-" + card.modelData.id
                    text: card.modelData.status
                    color: card.ink
                    font.weight: Font.Medium
                }
                TextEdit {
                    Layout.fillWidth: true
                    visible: card.modelData.note.length > 0
                    text: card.modelData.note
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    color: card.ink
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                BodyText {
                    visible: card.modelData.lastMessage.length > 0
                    text: card.modelData.lastMessage
                    color: card.ink
                }
                BodyText {
                    objectName: "arrivalReceivedAdvice-" + card.modelData.id
                    visible: card.modelData.advice.length > 0
                    text: card.modelData.advice
                    color: card.ink
                }
            }
        }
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
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(body.width, 800) - 32
            spacing: 12

            BodyText {
                objectName: "arrivalFallLine"
                visible: page.controller.fallLine
                text: page.t.protectionUnavailable
            }

            Card {
                objectName: "arrivalUnavailable"
                visible: page.controller.unavailable
                Layout.fillWidth: true
                color: AppTheme.errorContainer
                BodyText {
                    text: page.t.unavailable
                    color: AppTheme.onErrorContainer
                }
                KitButton {
                    objectName: "arrivalUnavailableRetry"
                    variant: "text"
                    iconName: "refresh"
                    text: page.t.retry
                    Accessible.name: text
                    onClicked: page.controller.retry()
                }
            }

            ReceivedSection {
                objectName: "arrivalReceivedFirst"
                visible: page.controller.receivedFirst && page.controller.received.length > 0
            }

            Card {
                objectName: "arrivalTrip"
                visible: page.controller.hasPlan
                Layout.fillWidth: true
                Heading { text: page.t.yourTrip }
                BodyText {
                    objectName: "arrivalExpected"
                    visible: (page.trip.expected || "").length > 0
                    text: page.trip.expected || ""
                }
                Label {
                    objectName: "arrivalTripStatus"
                    Layout.fillWidth: true
                    text: page.trip.status || ""
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(24 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                BodyText {
                    visible: (page.trip.stepAlert || "").length > 0
                    text: page.trip.stepAlert || ""
                }
                TextEdit {
                    Layout.fillWidth: true
                    visible: (page.trip.note || "").length > 0
                    text: page.trip.note || ""
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                BodyText {
                    objectName: "arrivalRecipients"
                    text: page.trip.recipients || ""
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    visible: page.trip.active === true
                    KitButton {
                        objectName: "arrivalConfirm"
                        iconName: "check"
                        text: page.t.confirmAction
                        enabled: !page.controller.busy
                        Accessible.name: text
                        onClicked: page.controller.confirmArrival()
                    }
                    KitButton {
                        id: extendButton
                        objectName: "arrivalExtend"
                        variant: "outlined"
                        iconName: "schedule"
                        text: page.t.extendAction
                        enabled: !page.controller.busy
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        Accessible.name: text
                        onClicked: extendMenu.popup(extendButton, 0, extendButton.height)
                        Menu {
                            id: extendMenu
                            Repeater {
                                model: page.trip.extensions || []
                                MenuItem {
                                    required property var modelData
                                    objectName: "arrivalExtend-" + modelData.minutes
                                    text: modelData.label
                                    enabled: modelData.enabled
                                    Accessible.name: modelData.label
                                    onTriggered: page.controller.extend(modelData.minutes)
                                }
                            }
                        }
                    }
                    KitButton {
                        objectName: "arrivalCancel"
                        variant: "text"
                        text: page.t.cancelAction
                        enabled: !page.controller.busy
                        Accessible.name: text
                        onClicked: page.controller.cancelTrip()
                    }
                }
            }

            Card {
                objectName: "arrivalIntroduction"
                visible: !page.controller.hasPlan
                Layout.fillWidth: true
                Heading { text: page.t.yourTrip }
                Step { icon: "people"; text: page.t.stepChoose }
                Step { icon: "check"; text: page.t.stepConfirm }
                Step { icon: "notifications"; text: page.t.stepAlert }
                KitButton {
                    objectName: "arrivalCreateIntro"
                    iconName: "timer"
                    text: page.t.create
                    enabled: !page.controller.busy
                    Accessible.name: text
                    onClicked: page.controller.create()
                }
            }

            KitButton {
                objectName: "arrivalCreateAgain"
                visible: page.controller.startAfterTrip
                iconName: "add"
                text: page.t.create
                enabled: !page.controller.busy
                Accessible.name: text
                onClicked: page.controller.create()
            }

            ColumnLayout {
                objectName: "arrivalSending"
                Layout.fillWidth: true
                spacing: 8
                visible: page.controller.deliveries.length > 0
                Heading { text: page.t.sendingTitle }
                Repeater {
                    model: page.controller.deliveries
                    Card {
                        id: delivery
                        required property var modelData
                        objectName: "arrivalDelivery-" + modelData.token
                        Layout.fillWidth: true
                        BodyText {
                            text: delivery.modelData.name
                            font.weight: Font.Medium
                        }
                        BodyText {
                            visible: delivery.modelData.revision.length > 0
                            text: delivery.modelData.revision
                        }
                        BodyText {
                            objectName: "arrivalDeliveryLabel-" + delivery.modelData.token
                            text: delivery.modelData.label
                            color: AppTheme.onSurfaceVariant
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            visible: delivery.modelData.open
                            KitButton {
                                objectName: "arrivalDeliveryRetry-" + delivery.modelData.token
                                variant: "text"
                                iconName: "refresh"
                                text: page.t.retry
                                enabled: delivery.modelData.retryEnabled
                                Accessible.name: text
                                onClicked: page.controller.retryDelivery(delivery.modelData.token)
                            }
                            KitButton {
                                objectName: "arrivalDeliveryAbandon-" + delivery.modelData.token
                                variant: "text"
                                text: page.t.abandon
                                enabled: delivery.modelData.abandonEnabled
                                Accessible.name: text
                                onClicked: page.controller.abandonDelivery(delivery.modelData.token)
                            }
                        }
                    }
                }
            }

            ReceivedSection {
                objectName: "arrivalReceivedAfter"
                visible: !page.controller.receivedFirst && page.controller.received.length > 0
            }

            BodyText { text: page.t.requirements }
            BodyText { text: page.t.mayBeLate }
            BodyText { text: page.t.noRescue }

            ExpansionTile {
                objectName: "arrivalRules"
                Layout.fillWidth: true
                title: page.t.rulesTitle
                BodyText { text: page.t.rules }
                BodyText {
                    objectName: "arrivalRulesFallNote"
                    visible: page.controller.fallNoteInRules
                    text: page.t.protectionUnavailable
                }
            }
        }
    }
}
