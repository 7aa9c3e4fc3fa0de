// The kit's button, in the Material 3 variants (filled, tonal, outlined,
// text, error), with an optional leading icon that an 18-point progress mark
// replaces while busy. Drawn with plain rectangles, so every renderer draws
// it. Its accessible name is its text; screen readers hear it disabled
// while it rests (KitAccessibility).
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

AbstractButton {
    id: button
    property string variant: "filled"
    property string iconName
    property bool busy: false
    // A label too long for the width the button is given takes more lines
    // instead of an ellipsis (a narrow bubble in a language of long words).
    property bool wraps: false
    // Disabled, the label keeps its colour: a state that is done, not one
    // that is unavailable ("Hello sent").
    property bool keepsInk: false
    readonly property bool filled: variant === "filled" || variant === "error"
    readonly property color faceColor: variant === "filled" ? AppTheme.primary
        : variant === "error" ? AppTheme.error
        : variant === "tonal" ? AppTheme.surfaceContainerHighest : "transparent"
    // The text's and icon's colour; a button on a coloured surface sets its own.
    property color inkColor: variant === "filled" ? AppTheme.onPrimary
        : variant === "error" ? AppTheme.onError
        : variant === "tonal" ? AppTheme.onSurface
        : variant === "errorText" ? AppTheme.error : AppTheme.primary

    implicitHeight: Math.max(48, contentItem.implicitHeight + topPadding + bottomPadding)
    implicitWidth: Math.max(64, contentItem.implicitWidth + leftPadding + rightPadding)
    leftPadding: variant === "text" || variant === "errorText" ? 12 : 24
    rightPadding: leftPadding
    topPadding: 10
    bottomPadding: 10
    font.pixelSize: Math.round(14 * AppTheme.textScale)
    font.weight: Font.Medium
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()
    // Enter presses a focused button as Space does (Qt's buttons take Space
    // only), and a held key presses once: its repeats are swallowed.
    Keys.onPressed: (event) => {
        const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        if (!enter && event.key !== Qt.Key_Space)
            return
        if (event.isAutoRepeat) {
            event.accepted = true
        } else if (enter) {
            event.accepted = true
            if (button.enabled)
                button.clicked()
        }
    }
    Keys.onReleased: (event) => {
        if (event.isAutoRepeat && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space))
            event.accepted = true
    }
    Component.onCompleted: KitAccessibility.adopt(button)

    background: Rectangle {
        implicitHeight: 40
        radius: height / 2
        color: !button.enabled && button.variant !== "text" && button.variant !== "errorText" && button.variant !== "outlined"
               ? Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.12) : button.faceColor
        border.width: button.variant === "outlined" ? 1 : (button.visualFocus ? 2 : 0)
        border.color: button.variant === "outlined" ? AppTheme.outline : AppTheme.onSurface
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.inkColor
            opacity: button.pressed ? 0.12 : button.hovered ? 0.08 : 0
        }
    }

    contentItem: Item {
        readonly property bool marked: button.busy || button.iconName.length > 0
        implicitWidth: label.implicitWidth + (marked ? 26 : 0)
        implicitHeight: Math.max(20, row.implicitHeight)
        readonly property color ink: button.enabled || button.keepsInk ? button.inkColor
            : Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.38)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                visible: button.busy || button.iconName.length > 0
                Icon {
                    anchors.centerIn: parent
                    size: 18
                    name: button.iconName
                    color: row.parent.ink
                    visible: !button.busy
                }
                ProgressRing {
                    objectName: button.objectName.length > 0 ? button.objectName + "-progress" : ""
                    anchors.fill: parent
                    strokeWidth: 2
                    color: row.parent.ink
                    visible: button.busy
                    running: button.busy
                }
            }
            Text {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                font: button.font
                color: row.parent.ink
                elide: button.wraps ? Text.ElideNone : Text.ElideRight
                wrapMode: button.wraps ? Text.Wrap : Text.NoWrap
                width: Math.min(implicitWidth, Math.max(0, button.availableWidth - (row.parent.marked ? 26 : 0)))
                horizontalAlignment: Text.AlignHCenter
                Accessible.ignored: true
            }
        }
    }
}
