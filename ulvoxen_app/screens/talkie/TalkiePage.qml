// The one page of every talkie room: the title (the public room's with its
// public mark), the room's heading and notice, the own clip's countdown,
// who is recording with the floor's countdown, who is heard, the
// push-to-talk controls, the status with its retry or the confirmation, the
// availability, and the listening switches. What shows is
// TalkiePageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Talkie

Page {
    id: page
    objectName: "talkiePage"
    required property TalkiePageController controller
    // Shown under the notice: the public room's introduction.
    property Component noticeContent: null
    readonly property var c: controller
    readonly property var t: controller.texts
    RouteLeaver { id: route }
    title: c.title
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: c.title

    header: TopBar {
        title: page.c.title
        showBack: true
        backLabel: page.t.back
        onBack: route.leave()
        KitIconButton {
            objectName: "talkiePublicMark"
            visible: page.c.publicRoom
            label: page.c.publicHint
            iconName: "public"
            ToolTip.text: page.c.publicSummary
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(16, (parent.width - width) / 2)
            y: 24
            width: Math.min(page.width - 32, 560)
            spacing: 16

            NicknameText {
                objectName: "talkieHeading"
                Layout.fillWidth: true
                nickname: page.c.heading
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(28 * AppTheme.textScale)
                Accessible.role: Accessible.Heading
                Accessible.name: page.c.heading
            }
            Text {
                objectName: "talkieNotice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.notice
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            Loader {
                objectName: "talkieNoticeContent"
                Layout.fillWidth: true
                active: page.noticeContent !== null
                visible: active
                sourceComponent: page.noticeContent
            }
            Text {
                objectName: "talkieCountdown"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.countdown
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.name: text
            }
            Text {
                id: floorLine
                objectName: "talkieFloor"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.floorText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.primary
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion { target: floorLine; text: page.c.floorText }
            Text {
                objectName: "talkieFloorCountdown"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.floorCountdown
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            Text {
                id: speakerLine
                objectName: "talkieSpeaker"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.speakerText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion { target: speakerLine; text: page.c.speakerText }

            TalkieControls {
                Layout.fillWidth: true
                controller: page.c.controls
            }

            RowLayout {
                Layout.fillWidth: true
                visible: page.c.errorText.length > 0
                Text {
                    objectName: "talkieError"
                    Layout.fillWidth: true
                    text: page.c.errorText
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                KitButton {
                    objectName: "talkieRetry"
                    variant: "text"
                    text: page.t.retry
                    onClicked: page.c.retry()
                }
            }
            Text {
                objectName: "talkieConfirmation"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.confirmation
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            Text {
                objectName: "talkieAvailability"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.c.availability
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            SwitchTile {
                objectName: "talkieListening"
                Layout.fillWidth: true
                visible: page.c.listeningShown
                title: page.t.listening
                switchedOn: page.c.listening
                onToggledTo: (value) => page.c.setListening(value)
            }
            Text {
                objectName: "talkieListeningHint"
                Layout.fillWidth: true
                text: page.c.listeningHint
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            SwitchTile {
                objectName: "talkieLiveListen"
                Layout.fillWidth: true
                visible: page.c.liveListenShown
                title: page.t.liveListen
                switchedOn: page.c.liveListening
                changeable: page.c.liveListenEnabled
                onToggledTo: (value) => page.c.setLiveListening(value)
            }
        }
    }
}
