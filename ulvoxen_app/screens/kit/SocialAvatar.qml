// A round avatar: a colour and one symbol (the avatar's own, else the first
// character of the cleaned nickname, else "?"), or a person outline. The
// people around it name the person, so it is hidden from screen readers.
import QtQuick
import Ulvoxen.Kit

Rectangle {
    id: avatar
    property string name
    property string symbol
    property bool personSymbol: false
    property real radiusSize: 20
    property color background: AppTheme.dark ? "#0d47a1" : "#bbdefb"
    property color foreground: AppTheme.dark ? "#e3f2fd" : "#0d47a1"
    width: 2 * radiusSize
    height: 2 * radiusSize
    radius: radiusSize
    color: background
    Accessible.ignored: true

    Icon {
        anchors.centerIn: parent
        visible: avatar.personSymbol
        name: "person_outline"
        size: avatar.radiusSize
        color: avatar.foreground
    }
    Text {
        anchors.centerIn: parent
        visible: !avatar.personSymbol
        text: avatar.symbol.length > 0 ? avatar.symbol : (Nicknames.clean(avatar.name).length > 0 ? String.fromCodePoint(Nicknames.clean(avatar.name).codePointAt(0)) : "?")
        color: avatar.foreground
        font.pixelSize: avatar.radiusSize
        font.weight: 600
        Accessible.ignored: true
    }
}
