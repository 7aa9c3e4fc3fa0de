// The line of the home conversation list that opens the public Bitchat
// room: "Bitchat room", "Bitchat · #mesh", a forum icon and a chevron. It
// shows only while Bitchat may be read.
import QtQuick
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

ListTile {
    id: tile
    objectName: "bitchatRoomTile"
    property alias active: tileState.active
    visible: tileState.shown
    Layout.fillWidth: true
    title: tileState.title
    subtitle: tileState.subtitle
    leadingIcon: "forum"
    trailingWidth: KitLayout.trailingIcon
    Accessible.role: Accessible.Button
    Accessible.name: tileState.title
    trailing: Icon {
        name: "chevron_right"
        color: AppTheme.onSurfaceVariant
    }
    onClicked: tileState.open()

    BitchatRoomTileState { id: tileState }
}
