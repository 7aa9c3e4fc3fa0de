// A switch row: the title and subtitle beside (or, when a word does not
// fit, above) the switch. The whole row is the one switch screen readers
// see; tapping anywhere toggles it. Without `changeable` it is disabled.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

ListTile {
    id: row
    property bool switchedOn: false
    property bool changeable: true
    signal toggledTo(bool value)
    enabled: changeable
    trailingWidth: KitLayout.trailingControl
    // The row's own checked state is what screen readers hear (Qt Quick
    // Controls 6.4 replace a role or state set in QML with the control's
    // own); a tap must not flip it, the owner's value does.
    checkable: true
    checked: switchedOn
    Accessible.role: Accessible.CheckBox
    Accessible.name: title
    Accessible.description: subtitle
    onClicked: {
        checked = Qt.binding(() => row.switchedOn)
        if (changeable) toggledTo(!switchedOn)
    }
    trailing: Switch {
        checked: row.switchedOn
        enabled: row.changeable
        focusPolicy: Qt.NoFocus
        Accessible.ignored: true
        onToggled: {
            const wanted = checked
            checked = Qt.binding(() => row.switchedOn)
            row.toggledTo(wanted)
        }
    }
}
