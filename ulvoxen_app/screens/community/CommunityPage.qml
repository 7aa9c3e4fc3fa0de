// The community page: its principles, the terms of use, and in the first
// run the one way on, "Accept and continue". The controller decides the
// texts and runs the acceptance.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Community

Page {
    id: page
    objectName: "communityPage"
    property bool onboarding: false
    readonly property QtObject controller: community
    signal back()
    title: community.title
    Accessible.role: Accessible.Pane
    Accessible.name: community.title
    background: Rectangle { color: AppTheme.pageBackground }

    CommunityController {
        id: community
        onboarding: page.onboarding
    }

    header: TopBar {
        title: community.title
        showBack: community.showBack
        backLabel: community.backText
        onBack: page.back()
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        // The content stays at its bounds; the pull shows as the glow.
        Component.onCompleted: {
            contentItem.boundsBehavior = Flickable.DragAndOvershootBounds
            contentItem.boundsMovement = Flickable.StopAtBounds
        }

        ColumnLayout {
            id: column
            x: (scroll.availableWidth - width) / 2
            width: Math.min(scroll.availableWidth, 720) - 32
            spacing: 16

            Item { Layout.preferredHeight: 8 }
            OnboardingProgress {
                Layout.fillWidth: true
                visible: community.showProgress
                text: community.progressText
            }
            Repeater {
                model: community.principles
                RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 16
                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        width: 40
                        height: 40
                        radius: 12
                        color: AppTheme.surfaceContainerHighest
                        Accessible.ignored: true
                        Icon {
                            anchors.centerIn: parent
                            name: modelData.icon
                            color: AppTheme.primary
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        text: modelData.text
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurface
                    }
                }
            }
            ExpansionTile {
                objectName: "community-details"
                Layout.fillWidth: true
                title: community.detailsTitle
                Label {
                    Layout.fillWidth: true
                    text: community.rules
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
                KitButton {
                    objectName: "communityLegal"
                    variant: "text"
                    iconName: "description"
                    text: community.legalText
                    onClicked: community.openLegal()
                }
                KitButton {
                    objectName: "communityContact"
                    variant: "text"
                    iconName: "mail"
                    text: community.contactText
                    onClicked: community.contact()
                }
                TextEdit {
                    Layout.fillWidth: true
                    text: community.contactAddress
                    readOnly: true
                    selectByMouse: true
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Label {
                Layout.fillWidth: true
                visible: community.onboarding
                text: community.acceptNotice
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            KitButton {
                objectName: "communityAgree"
                Layout.fillWidth: true
                Layout.minimumHeight: 52
                visible: community.onboarding
                text: community.agreeText
                enabled: community.agreeEnabled
                busy: community.busy
                onClicked: community.agree()
            }
            // Opened later: what the user hid, each with its way back.
            ColumnLayout {
                objectName: "communityHidden"
                Layout.fillWidth: true
                visible: !community.onboarding
                spacing: 4

                Label {
                    objectName: "communityHiddenTitle"
                    Layout.fillWidth: true
                    visible: community.showHiddenContent
                    text: community.hiddenTitle
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Repeater {
                    model: community.hiddenEntries
                    HiddenLine {
                        objectName: "hiddenContent-" + modelData.id
                        Layout.fillWidth: true
                        buttonLabel: community.showAgainText
                        onActivated: community.unhide(modelData.id)
                    }
                }
                Repeater {
                    model: community.hiddenMessages
                    HiddenLine {
                        objectName: "hiddenMessage-" + modelData.id
                        Layout.fillWidth: true
                        buttonLabel: community.showAgainText
                        onActivated: community.unhide(modelData.id)
                    }
                }
                Label {
                    objectName: "hiddenMessagesFailed"
                    Layout.fillWidth: true
                    visible: community.showHiddenContent && community.hiddenMessagesFailed
                    text: community.errorText
                    wrapMode: Text.Wrap
                    color: AppTheme.error
                }
                Repeater {
                    model: community.hiddenAuthors
                    HiddenLine {
                        objectName: "hiddenAuthor-" + modelData.id
                        Layout.fillWidth: true
                        buttonLabel: community.unmuteText
                        onActivated: community.unmute(modelData.id)
                    }
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }
    ScrollGlow {
        objectName: "communityGlow"
        anchors.fill: scroll
        target: scroll.contentItem
    }
}
