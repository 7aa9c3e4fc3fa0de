// The hello button: "Say hello" while a hello can be sent, "Hello sent"
// (disabled, in the normal text colour) while one is pending, and under it
// a live line once the hello is pending or cannot be sent: waiting for the
// other person, or out of reach.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

ColumnLayout {
    id: view
    property bool pending: false
    property bool reachable: false
    // False: no on-wave action is given.
    property bool canWave: false
    signal wave()
    readonly property SocialSheets rules: SocialSheets {}
    readonly property var state: rules.revision < 0 ? ({}) : rules.waveState(pending, reachable, canWave)
    spacing: 8

    KitButton {
        objectName: "social-wave"
        Layout.fillWidth: true
        variant: "outlined"
        iconName: "waving_hand"
        wraps: true
        text: view.state.text || ""
        enabled: view.state.enabled === true
        // A pending hello reads as done, not as unavailable.
        keepsInk: view.pending
        inkColor: view.pending ? AppTheme.onSurface : AppTheme.primary
        Accessible.name: text
        onClicked: view.wave()
    }
    Label {
        objectName: "socialWaveStatus"
        Layout.fillWidth: true
        visible: text.length > 0
        text: view.state.status || ""
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
