// Hold to talk: held by touch or pointer (recognised after 220 ms) or by
// Space or Enter while focused, the parent's voice goes to the child's
// device; a tap only tells the user to hold. The hold itself is
// ReturnVoiceHold's; leaving the screen ends the turn.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Monitor

KitButton {
    id: button
    required property ReturnVoiceHold hold
    required property string label
    signal hint()
    variant: "outlined"
    iconName: "mic"
    text: label
    enabled: hold !== null && (hold.enabled || hold.holding)
    down: hold !== null && hold.holding
    Accessible.name: label
    Accessible.role: Accessible.Button
    property bool longPressed: false
    Timer {
        id: longPress
        interval: 220
        onTriggered: {
            button.longPressed = true
            if (button.hold) button.hold.longPressStarted()
        }
    }
    onPressed: {
        longPressed = false
        longPress.restart()
    }
    onReleased: {
        longPress.stop()
        if (longPressed && hold) hold.longPressEnded()
    }
    onCanceled: {
        longPress.stop()
        if (longPressed && hold) hold.longPressEnded()
    }
    onClicked: if (!longPressed) hint()
    onActiveFocusChanged: if (!activeFocus && hold) hold.focusLost()
    Component.onDestruction: if (hold) hold.removed()
    Keys.onPressed: event => { if (hold) event.accepted = hold.keyPressed(event.key) }
    Keys.onReleased: event => { if (hold && !event.isAutoRepeat) event.accepted = hold.keyReleased(event.key) }
}
