// The push-to-talk controls of a talkie room: the cancel and lock buttons
// above the talk button (shown while a talk starts or records, their space
// kept otherwise), the talk button with its icon or progress and its label,
// and the hint below. Every gesture goes to the TalkieControlsController,
// which decides what it means; the hit tests of a sliding finger are made
// here against the buttons' boxes. The desktop asks for no bold text, so
// the labels keep the weight 600.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Talkie

Item {
    id: controls
    objectName: "talkieControls"
    required property TalkieControlsController controller
    readonly property var c: controller
    implicitHeight: column.implicitHeight
    // The group takes no focus of its own; the talk button does.
    activeFocusOnTab: false

    // Where a point of the talk button lies, as the controller names it.
    function regionAt(x, y) {
        const inCancel = cancelButton.visible && cancelButton.width > 0
            && cancelButton.contains(cancelButton.mapFromItem(talkButton, x, y))
        if (inCancel) return TalkieControlsController.CancelButton
        const inLock = lockButton.visible && lockButton.width > 0
            && lockButton.contains(lockButton.mapFromItem(talkButton, x, y))
        if (inLock) return TalkieControlsController.LockButton
        if (x >= 0 && y >= 0 && x <= talkButton.width && y <= talkButton.height)
            return TalkieControlsController.TalkButton
        return TalkieControlsController.Elsewhere
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 12

        RowLayout {
            objectName: "talkieSideRow"
            Layout.alignment: Qt.AlignHCenter
            spacing: 48
            opacity: controls.c.sideRowVisible ? 1 : 0
            KitIconButton {
                id: cancelButton
                objectName: "talkieCancel"
                label: controls.c.cancelLabel
                iconName: "close"
                enabled: controls.c.sideRowVisible
                color: controls.c.cancelHighlighted ? AppTheme.error : AppTheme.onSurfaceVariant
                onClicked: controls.c.cancelPressed()
            }
            KitIconButton {
                id: lockButton
                objectName: "talkieLock"
                label: controls.c.lockLabel
                iconName: "lock"
                enabled: controls.c.sideRowVisible && controls.c.lockEnabled
                color: controls.c.lockHighlighted ? AppTheme.primary : AppTheme.onSurfaceVariant
                onClicked: controls.c.lockPressed()
            }
        }

        // Measures the tallest label at the button's width, so that the
        // button keeps its size when its label changes.
        Repeater {
            id: labelMeasures
            model: controls.c.buttonLabels
            Text {
                visible: false
                width: talkButton.width - 48
                text: modelData
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.weight: Font.DemiBold
            }
        }
        Repeater {
            id: hintMeasures
            model: controls.c.hintLabels
            Text {
                visible: false
                width: column.width
                text: modelData
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
            }
        }

        AbstractButton {
            id: talkButton
            objectName: "talkieTalkButton"
            readonly property real labelHeight: {
                let tallest = 0
                for (let i = 0; i < labelMeasures.count; ++i) {
                    const item = labelMeasures.itemAt(i)
                    if (item) tallest = Math.max(tallest, item.contentHeight)
                }
                return tallest
            }
            Layout.fillWidth: true
            implicitHeight: Math.max(112, 24 + 40 + 8 + labelHeight + 16)
            // Always takes the pointer: the controller decides what a press
            // means (a disabled button reports a blocked press), and a button
            // that disabled itself while starting would cancel the hold.
            enabled: true
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: controls.c.label
            Accessible.description: controls.c.tapHint
            Accessible.onPressAction: {
                controls.c.pointerPressed()
                controls.c.pointerReleased(TalkieControlsController.TalkButton)
            }
            Keys.onPressed: (event) => { event.accepted = controls.c.keyPressed(event.key, event.isAutoRepeat) }
            Keys.onReleased: (event) => { event.accepted = controls.c.keyReleased(event.key, event.isAutoRepeat) }

            background: Rectangle {
                radius: 28
                color: controls.c.enabled ? AppTheme.surfaceContainerHigh : Qt.rgba(AppTheme.onSurface.r,
                    AppTheme.onSurface.g, AppTheme.onSurface.b, 0.12)
                border.width: talkButton.visualFocus ? 2 : 0
                border.color: AppTheme.primary
            }
            contentItem: ColumnLayout {
                spacing: 8
                Item {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 24
                    implicitWidth: 40
                    implicitHeight: 40
                    ProgressRing {
                        anchors.centerIn: parent
                        visible: controls.c.busy
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: !controls.c.busy
                        name: controls.c.icon
                        size: 40
                        color: controls.c.enabled ? AppTheme.primary : Qt.rgba(AppTheme.onSurface.r,
                            AppTheme.onSurface.g, AppTheme.onSurface.b, 0.38)
                    }
                }
                Text {
                    objectName: "talkieTalkLabel"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.preferredHeight: talkButton.labelHeight
                    Layout.bottomMargin: 16
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: controls.c.label
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.weight: Font.DemiBold
                    color: controls.c.enabled ? AppTheme.primary : Qt.rgba(AppTheme.onSurface.r,
                        AppTheme.onSurface.g, AppTheme.onSurface.b, 0.38)
                }
            }

            MouseArea {
                anchors.fill: parent
                preventStealing: true
                onPressed: controls.c.pointerPressed()
                onPositionChanged: (mouse) => controls.c.pointerMoved(controls.regionAt(mouse.x, mouse.y))
                onReleased: (mouse) => controls.c.pointerReleased(controls.regionAt(mouse.x, mouse.y))
                onCanceled: controls.c.pointerCanceled()
            }
        }

        Text {
            objectName: "talkieHint"
            Layout.fillWidth: true
            Layout.preferredHeight: {
                let tallest = 0
                for (let i = 0; i < hintMeasures.count; ++i) {
                    const item = hintMeasures.itemAt(i)
                    if (item) tallest = Math.max(tallest, item.contentHeight)
                }
                return tallest
            }
            opacity: controls.c.enabled ? 1 : 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: controls.c.hint
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
    }
}
