// A row that folds its children out under it; the arrow turns with it. The
// open state is kept by the tile (the page keys it so it survives rebuilds).
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: expansion
    property string title
    property string subtitle
    property string leadingIcon
    property bool expanded: false
    default property alias content: body.data
    spacing: 0

    ListTile {
        id: header
        objectName: expansion.objectName.length > 0 ? expansion.objectName + "-header" : ""
        Layout.fillWidth: true
        title: expansion.title
        subtitle: expansion.subtitle
        leadingIcon: expansion.leadingIcon
        trailingWidth: KitLayout.trailingIcon
        Accessible.role: Accessible.Button
        Accessible.name: expansion.title
        trailing: Icon {
            name: expansion.expanded ? "expand_less" : "expand_more"
            color: AppTheme.onSurfaceVariant
        }
        onClicked: expansion.expanded = !expansion.expanded
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: expansion.expanded
        spacing: 8
    }
}
