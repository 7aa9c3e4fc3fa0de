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
    checkable: false
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: switchedOn
    Accessible.name: title
    Accessible.description: subtitle
    onClicked: if (changeable) toggledTo(!switchedOn)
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
