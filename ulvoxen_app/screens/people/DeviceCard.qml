// One row of the conversation list: a person (avatar, presence, name, the
// last message or the status, its time and the unread badge) or a group. In
// the people list (conversationMode false) a person's row also shows the
// gender and age and carries the person menu. It reads its row's roles; a
// tap anywhere runs the list's opening.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation

ItemDelegate {
    id: card
    required property var model
    property bool conversationMode: true
    signal tapped()
    signal menuChosen(string value)
    readonly property bool peopleRow: !card.conversationMode && !card.model.isGroup
    objectName: card.model.key
    implicitHeight: Math.max(72, content.implicitHeight + 16)
    // Set off from its neighbours in the people list, flush in the list of
    // conversations.
    topInset: card.conversationMode ? 0 : 8
    bottomInset: topInset
    leftInset: topInset
    rightInset: topInset
    topPadding: 8 + topInset
    bottomPadding: 8 + topInset
    leftPadding: 16 + topInset
    rightPadding: (card.peopleRow ? 4 : 16) + topInset
    Accessible.name: card.model.name + ", " + (card.model.preview.length > 0 ? card.model.preview : card.model.statusText)
        + (card.model.unreadCount > 0 ? ", " + card.model.unreadLabel : "")
        + (card.peopleRow && card.model.ageText.length > 0 ? ", " + card.model.ageText : "")
    onClicked: card.tapped()
    // An ItemDelegate takes no focus of its own; a row must be reachable by
    // Tab and opened by Enter or Space.
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: card.tapped()
    Keys.onEnterPressed: card.tapped()
    background: Rectangle {
        color: card.down ? AppTheme.surfaceContainerHighest : AppTheme.pageBackground
        Rectangle {
            anchors.bottom: parent.bottom
            x: 72
            width: parent.width - 72 - 16
            height: 1
            color: AppTheme.outlineVariant
        }
    }

    // The person menu's "View profile", when it offers one: the avatar
    // opens the profile as well.
    readonly property var profileEntry: card.peopleRow
        ? (card.model.menu || []).find((entry) => entry.value === "profile") || null : null

    contentItem: RowLayout {
        id: content
        spacing: 16
        Component {
            id: avatarFace
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                color: AppTheme.surfaceContainerHigh
                Icon {
                    anchors.centerIn: parent
                    name: card.model.isGroup ? "groups" : "person"
                    color: AppTheme.onSurfaceVariant
                }
            }
        }
        Loader {
            visible: card.profileEntry === null
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            active: visible
            sourceComponent: avatarFace
        }
        AbstractButton {
            objectName: "personAvatar-" + card.model.id
            visible: card.profileEntry !== null
            // The avatar's 40 inside a target of 48 by 48.
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.leftMargin: -4
            Layout.rightMargin: -4
            focusPolicy: Qt.StrongFocus
            hoverEnabled: true
            Accessible.role: Accessible.Button
            Accessible.name: card.profileEntry ? card.profileEntry.label + ", " + card.model.name : ""
            Accessible.onPressAction: clicked()
            // Not left over the profile it opened, under a pointer that stays.
            property bool opened: false
            onHoveredChanged: opened = false
            ToolTip.visible: hovered && !opened
            ToolTip.text: card.profileEntry ? card.profileEntry.label : ""
            contentItem: Item {
                Loader {
                    anchors.centerIn: parent
                    sourceComponent: avatarFace
                }
            }
            onClicked: {
                opened = true
                card.menuChosen("profile")
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 6
                // The presence dot (a DeviceStatus: 1 online, 3 nearby, 2
                // offline).
                StatusIndicator {
                    visible: !card.model.isGroup
                    status: card.model.online ? 1 : card.model.nearby ? 3 : 2
                }
                NicknameText {
                    objectName: "personName-" + card.model.id
                    // As wide as the name, cut only when the row is too
                    // narrow: the verified icon follows the name. Rounded
                    // up, so that a fraction of a pixel cuts nothing.
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth) + 1
                    nickname: card.model.name
                    elide: Text.ElideRight
                    font.bold: true
                    font.pixelSize: Math.round((card.conversationMode ? 16 : 20) * AppTheme.textScale)
                    color: AppTheme.onSurface
                }
                // A verified identity: the verified-user icon, "Verified
                // device" as its tooltip and name.
                Icon {
                    objectName: "personVerified-" + card.model.id
                    visible: !card.model.isGroup && card.model.verified === true
                    name: "verified_user"
                    size: 20
                    color: AppTheme.primary
                    Accessible.role: Accessible.Graphic
                    Accessible.name: card.model.verifiedLabel || ""
                    HoverHandler { id: verifiedHover }
                    ToolTip.visible: verifiedHover.hovered
                    ToolTip.text: card.model.verifiedLabel || ""
                }
                Item { Layout.fillWidth: true }
            }
            Label {
                Layout.fillWidth: true
                text: card.model.preview.length > 0 && card.conversationMode ? card.model.preview : card.model.statusText
                // The status of the people list is never cut.
                maximumLineCount: card.conversationMode ? 2 : 1000
                wrapMode: Text.Wrap
                elide: card.conversationMode ? Text.ElideRight : Text.ElideNone
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            RowLayout {
                objectName: "personDetails-" + card.model.id
                visible: card.peopleRow && (card.model.gender.length > 0 || card.model.ageText.length > 0)
                spacing: 6
                Icon {
                    visible: card.model.gender.length > 0
                    name: card.model.gender === "male" ? "male" : card.model.gender === "female" ? "female" : "person"
                    size: 18
                    color: card.model.gender === "male" ? "#1e88e5" : card.model.gender === "female" ? "#d81b60" : "#9e9e9e"
                }
                Label {
                    Layout.fillWidth: true
                    visible: card.model.ageText.length > 0
                    text: card.model.ageText
                    elide: Text.ElideRight
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                }
            }
            // People mode, an identity not verified: the verification badge
            // in its labelled form (nothing without a known identity).
            Loader {
                objectName: "personVerification-" + card.model.id
                Layout.fillWidth: true
                active: card.peopleRow && card.model.verified !== true
                visible: active && item !== null && item.visible
                sourceComponent: VerificationStatus { deviceId: card.model.id }
            }
        }
        ColumnLayout {
            spacing: 4
            Label {
                visible: card.conversationMode && card.model.timeText.length > 0
                text: card.model.timeText
                font.pixelSize: Math.round(11 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Rectangle {
                visible: card.model.unreadCount > 0
                Layout.alignment: Qt.AlignRight
                width: Math.max(20, badge.implicitWidth + 10)
                height: 20
                radius: 10
                color: AppTheme.primary
                Label {
                    id: badge
                    anchors.centerIn: parent
                    text: String(card.model.unreadCount)
                    color: AppTheme.onPrimary
                    font.pixelSize: 12
                }
            }
        }
        KitIconButton {
            id: menuButton
            objectName: "personMenu-" + card.model.id
            visible: card.peopleRow && card.model.menu.length > 0
            iconName: "more_vert"
            label: card.model.name
            onClicked: personMenu.open()
            Menu {
                id: personMenu
                y: menuButton.height
                background: Rectangle {
                    implicitWidth: 200
                    radius: 4
                    color: AppTheme.surfaceContainer
                    border.width: 1
                    border.color: AppTheme.outlineVariant
                }
                Repeater {
                    model: card.model.menu
                    MenuItem {
                        id: entry
                        required property var modelData
                        objectName: "personMenu-" + card.model.id + "-" + modelData.value
                        text: modelData.label
                        implicitHeight: 48
                        contentItem: Label {
                            text: entry.text
                            font.pixelSize: Math.round(14 * AppTheme.textScale)
                            color: AppTheme.onSurface
                            verticalAlignment: Text.AlignVCenter
                            Accessible.ignored: true
                        }
                        background: Rectangle {
                            color: entry.highlighted || entry.down ? AppTheme.surfaceContainerHighest : "transparent"
                        }
                        onTriggered: card.menuChosen(modelData.value)
                    }
                }
            }
        }
    }
}
