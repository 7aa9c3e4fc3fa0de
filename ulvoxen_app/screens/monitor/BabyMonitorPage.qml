// The baby monitor with one contact: the role choice, the joining form, or
// the session panel by stage (the invitation and start, the noise
// calibration, the active session with its video, outputs and recording
// controls, the closed session); the activity list, the recordings entry,
// the warning, and the stop bar at the bottom. Every rule of what shows is
// BabyMonitorScreen's (`view`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Monitor

FindingPageScaffold {
    id: page
    objectName: "babyMonitorPage"
    required property BabyMonitorScreen screen
    readonly property var t: screen.texts
    readonly property var v: screen.view
    readonly property string panel: v.panel
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.screen.leave()
    // "Dim screen": the whole page under a dark veil that lets every touch
    // through, so the monitor lights its room as little as it can.
    Rectangle {
        objectName: "babyMonitorDimVeil"
        parent: page
        anchors.fill: parent
        z: 100
        visible: page.screen.dark
        color: "#b3000000"
    }

    Connections {
        target: page.screen
        function onScrollRequestsChanged() {
            for (let i = 0; i < page.contentChildren.length; ++i) {
                const child = page.contentChildren[i]
                if (child instanceof Flickable) child.contentY = 0
            }
        }
        function onSoundSheetRequested() { soundSheet.open() }
    }

    CalmingSoundSheet {
        id: soundSheet
        texts: page.t
        onChosen: code => page.screen.soundSheetClosed(code)
    }

    ColumnLayout {
        objectName: "baby-monitor-body"
        Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
        Layout.fillWidth: true
        Layout.maximumWidth: 560
        spacing: 12

        NicknameText {
            objectName: "babyMonitorPeer"
            Layout.fillWidth: true
            text: page.screen.peerName
            font.pixelSize: Math.round(24 * AppTheme.textScale)
        }
        Label {
            objectName: "babyMonitorError"
            Layout.fillWidth: true
            visible: page.v.error.length > 0
            text: page.v.error
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Label {
            objectName: "babyMonitorAlarmError"
            Layout.fillWidth: true
            visible: page.v.alarmError
            text: page.t.notifications
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "babyMonitorSettings"
            Layout.alignment: Qt.AlignLeft
            visible: page.v.settingsShown
            enabled: page.v.settingsEnabled
            variant: "text"
            text: page.t.settings
            Accessible.name: text
            onClicked: page.screen.openNotificationSettings()
        }
        ProgressBar {
            objectName: "babyMonitorProgress"
            Layout.fillWidth: true
            visible: page.v.progress
            indeterminate: true
            Accessible.name: page.t.title
        }

        // Role choice.
        KitButton {
            objectName: "babyMonitorHere"
            Layout.fillWidth: true
            visible: page.panel === "roleChoice"
            enabled: !page.v.busy
            iconName: "sensors"
            text: page.t.here
            Accessible.name: text
            onClicked: page.screen.monitorHere()
        }
        KitButton {
            objectName: "babyMonitorListenRole"
            Layout.fillWidth: true
            visible: page.panel === "roleChoice"
            enabled: !page.v.busy
            variant: "outlined"
            iconName: "hearing"
            text: page.t.listen
            Accessible.name: text
            onClicked: page.screen.listenHere()
        }

        // Joining form.
        Label {
            objectName: "babyMonitorScanCode"
            Layout.fillWidth: true
            visible: page.panel === "joining"
            text: page.t.scanCode
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        OutlinedTextField {
            objectName: "babyMonitorInvitation"
            Layout.fillWidth: true
            visible: page.panel === "joining"
            enabled: !page.v.busy
            label: page.t.invitation
            maximumLength: 65536
            text: page.screen.invitationText
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            LayoutMirroring.enabled: false
            onTextChanged: page.screen.invitationText = text
            input.onAccepted: page.screen.join()
        }
        RowLayout {
            Layout.fillWidth: true
            visible: page.panel === "joining"
            spacing: 8
            KitButton {
                objectName: "babyMonitorCamera"
                Layout.fillWidth: true
                wraps: true
                enabled: !page.v.busy
                variant: "outlined"
                iconName: "qr_code_scanner"
                text: page.t.camera
                Accessible.name: text
                onClicked: page.screen.readImage(true)
            }
            KitButton {
                objectName: "babyMonitorGallery"
                Layout.fillWidth: true
                wraps: true
                enabled: !page.v.busy
                variant: "outlined"
                iconName: "image"
                text: page.t.gallery
                Accessible.name: text
                onClicked: page.screen.readImage(false)
            }
        }
        KitButton {
            objectName: "babyMonitorJoin"
            Layout.fillWidth: true
            visible: page.panel === "joining"
            enabled: !page.v.busy
            text: page.t.listen
            Accessible.name: text
            onClicked: page.screen.join()
        }

        // Session: closed.
        Label {
            objectName: "babyMonitorClosedFailure"
            Layout.fillWidth: true
            visible: page.panel === "closed" && page.v.closedFailure.length > 0
            text: page.v.closedFailure || ""
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.name: text
        }
        StatusCard {
            objectName: "babyMonitorClosedStatus"
            visible: page.panel === "closed"
            icon: page.v.closedIcon || ""
            text: page.v.closedStatus || ""
            live: true
        }

        // Session: calibration.
        StatusCard {
            objectName: "babyMonitorCalibrationStatus"
            visible: page.panel === "calibration"
            icon: "mic"
            text: page.t.microphone
        }
        Label {
            objectName: "babyMonitorQuiet"
            Layout.fillWidth: true
            visible: page.panel === "calibration"
            text: page.t.quiet
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        KitButton {
            objectName: "babyMonitorConfirmCalibration"
            Layout.fillWidth: true
            visible: page.panel === "calibration"
            enabled: page.v.calibrationReady === true
            text: page.t.confirm
            Accessible.name: text
            onClicked: page.screen.confirmCalibration()
        }
        KitButton {
            objectName: "babyMonitorCalibrate"
            Layout.fillWidth: true
            visible: page.panel === "calibration"
            variant: "outlined"
            text: page.t.calibrate
            Accessible.name: text
            onClicked: page.screen.recalibrate()
        }

        // Session: active.
        Card {
            objectName: "babyMonitorVideoPanel"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.videoPanel === true
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: width * 3 / 4
                visible: page.v.videoShowing === true
                VideoFrame {
                    objectName: "babyMonitorPicture"
                    anchors.fill: parent
                    frame: page.screen.videoFrame
                    Accessible.role: Accessible.Graphic
                    Accessible.name: page.t.video
                }
                Rectangle {
                    anchors.fill: parent
                    visible: page.v.brighten === true
                    color: "#40ffffff"
                }
            }
            Label {
                objectName: "babyMonitorVideoText"
                Layout.fillWidth: true
                visible: (page.v.videoText || "").length > 0
                text: page.v.videoText || ""
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: "babyMonitorVideoToggle"
                Layout.alignment: Qt.AlignLeft
                visible: page.v.videoToggleShown === true
                enabled: page.v.videoToggleEnabled === true
                variant: "text"
                iconName: page.v.videoToggleIcon || ""
                text: page.v.videoToggleLabel || ""
                Accessible.name: text
                onClicked: page.screen.toggleVideo()
            }
            Label {
                objectName: "babyMonitorVideoPending"
                Layout.fillWidth: true
                visible: (page.v.videoPending || "").length > 0
                text: page.v.videoPending || ""
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            SwitchTile {
                objectName: "babyMonitorBrighten"
                Layout.fillWidth: true
                visible: page.v.brightenShown === true
                title: page.t.brighten
                switchedOn: page.v.brighten === true
                onToggledTo: value => page.screen.setBrighten(value)
            }
        }
        StatusCard {
            objectName: "babyMonitorNoiseAlarm"
            visible: page.panel === "active" && page.v.noiseAlarm === true
            icon: "volume_up"
            text: page.t.detected
            live: true
        }
        KitButton {
            objectName: "babyMonitorAcknowledge"
            Layout.alignment: Qt.AlignLeft
            visible: page.panel === "active" && page.v.noiseAlarm === true
            variant: "text"
            text: page.t.confirm
            Accessible.name: text
            onClicked: page.screen.acknowledgeNoise()
        }
        Label {
            objectName: "babyMonitorBattery"
            Layout.fillWidth: true
            visible: page.panel === "active" && (page.v.battery || "").length > 0
            text: page.v.battery || ""
            Accessible.name: text
        }
        StatusCard {
            objectName: "babyMonitorActiveStatus"
            visible: page.panel === "active"
            icon: page.v.activeIcon || ""
            text: page.v.activeStatus || ""
        }
        KitButton {
            objectName: "babyMonitorPause"
            Layout.alignment: Qt.AlignLeft
            visible: page.panel === "active" && page.v.pauseShown === true
            variant: "text"
            text: page.v.pauseLabel || ""
            Accessible.name: text
            onClicked: page.screen.toggleNoisePause()
        }
        Label {
            objectName: "babyMonitorLiveAudio"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.liveAudio === true
            text: page.t.audio
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            Accessible.name: text
        }
        // Outputs.
        Flow {
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.outputs === true
            spacing: 8
            ReturnVoiceButton {
                objectName: "babyMonitorHold"
                visible: page.v.holdShown === true
                hold: page.screen.hold
                label: page.t.hold
                onHint: page.screen.holdHint()
            }
            KitButton {
                objectName: "babyMonitorSounds"
                visible: page.v.soundShown === true
                enabled: page.v.soundEnabled === true
                variant: "outlined"
                iconName: "music_note"
                text: page.t.sounds
                Accessible.name: text
                onClicked: page.screen.chooseSound()
            }
        }
        StatusCard {
            objectName: "babyMonitorOutputStatus"
            visible: page.panel === "active" && (page.v.outputStatus || "").length > 0
            icon: page.v.outputIcon || ""
            text: page.v.outputStatus || ""
            live: true
        }
        KitButton {
            objectName: "babyMonitorOutputStop"
            visible: page.panel === "active" && (page.v.outputStop || "").length > 0
            variant: "outlined"
            iconName: "stop_circle"
            text: page.v.outputStop || ""
            Accessible.name: text
            onClicked: page.screen.stopOutput()
        }
        Label {
            objectName: "babyMonitorOutputFailure"
            Layout.fillWidth: true
            visible: page.panel === "active" && (page.v.outputFailure || "").length > 0
            text: page.v.outputFailure || ""
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        SwitchTile {
            objectName: "babyMonitorDim"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.dimShown === true
            title: page.t.dim
            switchedOn: page.screen.dark
            onToggledTo: value => page.screen.setDimScreen(value)
        }
        SwitchTile {
            objectName: "babyMonitorAdaptive"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.sensitivityShown === true
            title: page.t.adaptive
            switchedOn: page.v.adaptive === true
            onToggledTo: value => page.screen.setAdaptive(value)
        }
        Label {
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.sensitivityShown === true && page.v.adaptive !== true
            text: page.t.threshold
            Accessible.name: text
        }
        Slider {
            objectName: "babyMonitorThreshold"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.sensitivityShown === true && page.v.adaptive !== true
            from: page.v.thresholdFrom || 0
            to: 1
            value: page.v.threshold || 1
            onMoved: page.screen.setThreshold(value)
            Accessible.name: page.t.threshold
            Accessible.description: page.v.thresholdText || ""
        }
        ProgressBar {
            objectName: "babyMonitorLevel"
            Layout.fillWidth: true
            visible: page.panel === "active" && page.v.sensitivityShown === true
            from: 0
            to: 1
            value: page.v.level || 0
            Accessible.name: page.t.detected
        }

        // Session: waiting, starting, ready.
        Label {
            objectName: "babyMonitorShowCode"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.showsCode === true
            text: page.t.showCode
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        PortableQrView {
            objectName: "babyMonitorCode"
            Layout.fillWidth: true
            Layout.preferredHeight: 256
            visible: page.panel === "waiting" && page.v.showsCode === true
            text: page.v.code || ""
            description: page.t.invitation
        }
        TextEdit {
            objectName: "babyMonitorLink"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.showsCode === true
            text: page.v.code || ""
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            color: AppTheme.onSurface
            font.family: "monospace"
            LayoutMirroring.enabled: false
            horizontalAlignment: TextEdit.AlignLeft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        SwitchTile {
            objectName: "babyMonitorVideoChoice"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.videoChoiceShown === true
            title: page.t.video
            subtitle: page.v.videoLocalShown === true ? page.t.videoLocal : ""
            switchedOn: page.v.videoChosen === true
            changeable: page.v.videoChoiceEnabled === true
            onToggledTo: value => page.screen.chooseVideo(value)
        }
        KitButton {
            objectName: "babyMonitorListen"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.waitingAction === "listen"
            enabled: !page.v.busy
            text: page.t.listen
            Accessible.name: text
            onClicked: page.screen.retryListening()
        }
        KitButton {
            objectName: "babyMonitorStart"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.waitingAction === "start"
            enabled: !page.v.busy
            text: page.t.start
            Accessible.name: text
            onClicked: page.screen.start()
        }
        Label {
            objectName: "babyMonitorWaiting"
            Layout.fillWidth: true
            visible: page.panel === "waiting" && page.v.waitingAction === "waiting"
            text: page.t.waiting
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        // Recording controls.
        BabyMonitorRecordControls {
            Layout.fillWidth: true
            visible: page.panel !== "roleChoice" && page.panel !== "joining"
            screen: page.screen
            v: page.v
            t: page.t
        }

        // Activity.
        ExpansionTile {
            objectName: "babyMonitorActivity"
            Layout.fillWidth: true
            visible: (page.v.activity || []).length > 0
            title: page.t.activity
            leadingIcon: "history"
            Repeater {
                model: page.v.activity || []
                ListTile {
                    required property var modelData
                    Layout.fillWidth: true
                    title: modelData.text
                    subtitle: modelData.time
                    tappable: false
                }
            }
        }
        KitButton {
            objectName: "babyMonitorRecordings"
            Layout.alignment: Qt.AlignLeft
            visible: page.v.recordingsShown === true
            enabled: page.v.recordingsEnabled === true
            variant: "text"
            iconName: "folder"
            text: page.t.recordings
            Accessible.name: text
            onClicked: page.screen.openRecordings()
        }
        Label {
            objectName: "babyMonitorWarning"
            Layout.fillWidth: true
            text: page.t.warning
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            Accessible.name: text
        }
    }

    footer: Item {
        implicitHeight: page.v.stopShown ? stopButton.implicitHeight + 16 : 0
        visible: page.v.stopShown === true
        KitButton {
            id: stopButton
            objectName: "babyMonitorStop"
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 512)
            variant: page.v.stopFilled ? "filled" : "outlined"
            enabled: page.v.stopEnabled === true
            iconName: "stop"
            text: page.v.stopLabel || ""
            font.weight: Font.DemiBold
            Accessible.name: text
            onClicked: page.screen.stop()
        }
    }
}
