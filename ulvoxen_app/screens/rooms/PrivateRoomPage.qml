// A private room: its name with the owner's invite and members buttons, the
// waiting note of a member not yet accepted, the retry of an unreadable
// room, the older lines' button, the lines (own ones at the end), the send
// failure, and the composer of a certified member. What shows is
// PrivateRoomPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Rooms

Page {
    id: page
    objectName: "privateRoomPage"
    required property PrivateRoomPageController controller
    readonly property var t: controller.texts
    // Back leaves through the navigator, which then knows the page is gone.
    RouteLeaver { id: route }
    title: controller.roomName
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: controller.roomName

    header: TopBar {
        title: ""
        showBack: true
        backLabel: page.t.back
        onBack: route.leave()
    }

    ColumnLayout {
        id: frame
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 760)
        spacing: 0

        Flickable {
            id: list
            objectName: "privateRoomLines"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 32)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}
            // The list starts at the bottom, where the newest line is.
            onContentHeightChanged: if (!page.controller.loadingOlder) contentY = Math.max(0, contentHeight - height)

            ColumnLayout {
                id: column
                x: 16
                y: Math.max(16, list.height - implicitHeight - 16)
                width: list.width - 32
                spacing: 8

                Label {
                    objectName: "privateRoomName"
                    Layout.fillWidth: true
                    visible: page.controller.loaded
                    text: page.controller.roomName
                    font.pixelSize: Math.round(24 * AppTheme.textScale)
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Flow {
                    Layout.fillWidth: true
                    visible: page.controller.showsOwnerActions
                    spacing: 8
                    KitButton {
                        objectName: "privateRoomInvite"
                        variant: "text"
                        text: page.t.invite
                        onClicked: page.controller.openInvite()
                    }
                    KitButton {
                        objectName: "privateRoomMembers"
                        variant: "text"
                        text: page.t.members
                        onClicked: page.controller.openMembers()
                    }
                }
                Label {
                    objectName: "privateRoomWaiting"
                    Layout.fillWidth: true
                    visible: page.controller.showsWaiting
                    text: page.t.waiting
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "privateRoomRetry"
                    visible: page.controller.unavailable
                    variant: "text"
                    text: page.t.error
                    onClicked: page.controller.refresh()
                }
                ProgressBar {
                    objectName: "privateRoomLoading"
                    Layout.fillWidth: true
                    visible: page.controller.loading
                    indeterminate: true
                    Accessible.name: page.controller.roomName
                }
                KitButton {
                    objectName: "roomOlder"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.controller.hasOlder
                    enabled: !page.controller.loadingOlder
                    variant: "text"
                    text: page.t.older
                    onClicked: page.controller.older()
                }
                Repeater {
                    model: page.controller.lines
                    delegate: Card {
                        required property string lineId
                        required property string author
                        required property string lineText
                        required property bool mine
                        objectName: "privateRoomLine-" + lineId
                        Layout.alignment: mine ? Qt.AlignRight : Qt.AlignLeft
                        Layout.maximumWidth: column.width * 0.85
                        padding: 12
                        spacing: 4
                        Label {
                            visible: !mine
                            text: author
                            font.pixelSize: Math.round(12 * AppTheme.textScale)
                            color: AppTheme.onSurfaceVariant
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        TextEdit {
                            Layout.fillWidth: true
                            text: lineText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            color: AppTheme.onSurface
                            font.pixelSize: Math.round(16 * AppTheme.textScale)
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
        }

        Label {
            id: sendFailure
            objectName: "privateRoomSendFailed"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: page.controller.sendFailed
            text: visible ? page.t.error : ""
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            LiveRegion {
                target: sendFailure
                text: sendFailure.text
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            visible: page.controller.showsComposer
            spacing: 8
            OutlinedTextField {
                id: composer
                objectName: "privateRoomComposer"
                Layout.fillWidth: true
                label: page.t.message
                text: page.controller.composer
                onEdited: page.controller.composer = composer.text
            }
            KitIconButton {
                objectName: "privateRoomSend"
                label: page.t.send
                iconName: "send"
                color: AppTheme.primary
                enabled: page.controller.canSend
                onClicked: page.controller.send()
            }
        }
    }
}
