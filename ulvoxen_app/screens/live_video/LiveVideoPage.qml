// The live video screen: the audience's name, the status line, "Live now"
// with the viewer count, the received video, the report and block of a
// watched public live video, the broadcaster's viewers with their removal,
// and while idle the invitations to watch, the hint and Broadcast; Stop
// below. What shows is LiveVideoPageController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.LiveVideo

Page {
    id: page
    objectName: "liveVideoPage"
    required property LiveVideoPageController controller
    readonly property var c: controller
    readonly property var t: controller.texts
    RouteLeaver { id: route }
    title: c.title
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: c.title

    Connections {
        target: page.c
        function onLeaveNow() { route.leave() }
    }
    onVisibleChanged: page.c.contextChanged()

    header: TopBar {
        title: page.c.title
        showBack: true
        backLabel: page.t.back
        onBack: page.c.leave()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: column.implicitHeight + 48
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                x: Math.max(16, (parent.width - width) / 2)
                y: 24
                width: Math.min(page.width - 32, 640)
                spacing: 16

                NicknameText {
                    objectName: "liveVideoName"
                    Layout.fillWidth: true
                    visible: page.c.name.length > 0
                    nickname: page.c.name
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: Math.round(28 * AppTheme.textScale)
                    Accessible.role: Accessible.Heading
                    Accessible.name: page.c.name
                }
                Text {
                    id: statusLine
                    objectName: "liveVideoStatus"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: page.c.status
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                LiveRegion { target: statusLine; text: page.c.status }
                Text {
                    objectName: "liveVideoOnAir"
                    Layout.fillWidth: true
                    visible: page.c.onAir
                    text: page.t.onAir
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    font.weight: Font.Medium
                    color: AppTheme.error
                    Accessible.name: text
                }
                Text {
                    objectName: "liveVideoAudience"
                    Layout.fillWidth: true
                    visible: page.c.onAir
                    text: page.c.audience
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                    Accessible.name: text
                }

                VideoFrame {
                    objectName: "liveVideoPicture"
                    visible: page.c.showsVideo
                    frame: page.c.videoFrame
                    frameRotation: page.c.videoRotation
                    // Whole inside its box, at most as high as the page
                    // minus 32, in the picture's clamped aspect ratio.
                    readonly property real boxHeight: Math.min(column.width / page.c.videoAspect,
                                                               Math.max(0, flick.height - 32))
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredHeight: boxHeight
                    Layout.preferredWidth: boxHeight * page.c.videoAspect
                    Accessible.role: Accessible.Graphic
                    Accessible.name: page.t.video
                }

                RowLayout {
                    objectName: "liveVideoModeration"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.c.moderatesSelected
                    spacing: 8
                    KitButton {
                        objectName: "liveVideoReportSelected"
                        variant: "text"
                        text: page.t.report
                        onClicked: page.c.report(-1)
                    }
                    KitButton {
                        objectName: "liveVideoBlockSelected"
                        variant: "errorText"
                        text: page.t.block
                        onClicked: page.c.blockPublisher(-1)
                    }
                }

                Repeater {
                    model: page.c.viewers
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        objectName: "liveVideoViewer" + index
                        Layout.fillWidth: true
                        spacing: 8
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.name
                            font.pixelSize: Math.round(16 * AppTheme.textScale)
                            color: AppTheme.onSurface
                            Accessible.name: modelData.name
                        }
                        KitButton {
                            objectName: "liveVideoExclude" + index
                            variant: "text"
                            text: page.t.exclude
                            onClicked: page.c.exclude(index)
                        }
                        KitButton {
                            objectName: "liveVideoBlockViewer" + index
                            visible: modelData.blockable
                            variant: "errorText"
                            text: page.t.block
                            onClicked: page.c.blockViewer(index)
                        }
                    }
                }
                RowLayout {
                    objectName: "liveVideoRemoved"
                    Layout.fillWidth: true
                    visible: page.c.removedNotice.length > 0
                    Text {
                        Layout.fillWidth: true
                        text: page.c.removedNotice
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(14 * AppTheme.textScale)
                        color: AppTheme.onSurfaceVariant
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    KitButton {
                        objectName: "liveVideoUndoRemoval"
                        variant: "text"
                        text: page.t.cancel
                        onClicked: page.c.undoRemoval()
                    }
                }

                Repeater {
                    model: page.c.invitations
                    delegate: Card {
                        required property var modelData
                        required property int index
                        objectName: "liveVideoInvitation" + index
                        Layout.fillWidth: true
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.name
                            font.pixelSize: Math.round(18 * AppTheme.textScale)
                            color: AppTheme.onSurface
                            Accessible.name: modelData.name
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            KitButton {
                                objectName: "liveVideoWatch" + index
                                text: page.t.watch
                                iconName: "play_arrow"
                                enabled: page.c.watchEnabled
                                onClicked: page.c.watch(index)
                            }
                            KitButton {
                                objectName: "liveVideoReport" + index
                                visible: modelData.moderated
                                variant: "text"
                                text: page.t.report
                                onClicked: page.c.report(index)
                            }
                            KitButton {
                                objectName: "liveVideoBlock" + index
                                visible: modelData.moderated
                                variant: "errorText"
                                text: page.t.block
                                onClicked: page.c.blockPublisher(index)
                            }
                        }
                    }
                }
                Text {
                    objectName: "liveVideoHint"
                    Layout.fillWidth: true
                    visible: page.c.idle && text.length > 0
                    text: page.c.hint
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurfaceVariant
                    Accessible.name: text
                }
                KitButton {
                    objectName: "liveVideoBroadcast"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.c.idle
                    variant: page.c.broadcastFilled ? "filled" : "outlined"
                    text: page.t.broadcast
                    iconName: "videocam"
                    enabled: page.c.broadcastEnabled
                    onClicked: page.c.broadcast()
                }
            }
        }

        KitButton {
            objectName: "liveVideoStop"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            Layout.minimumHeight: 48
            visible: page.c.stopShown
            variant: "error"
            text: page.t.stop
            iconName: "stop"
            enabled: page.c.stopEnabled
            onClicked: page.c.stop()
        }
    }
}
