// A nickname shown alone: cleaned, and laid out in the direction of its own
// script (right-to-left when its first strong character is), as a paragraph
// of its own without isolation marks.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

Label {
    id: view
    property string nickname
    readonly property bool rightToLeft: Nicknames.rightToLeft(view.nickname)
    text: Nicknames.clean(view.nickname)
    textFormat: Text.PlainText
    LayoutMirroring.enabled: false
    horizontalAlignment: rightToLeft ? Text.AlignRight : Text.AlignLeft
    Accessible.name: text
}
