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
    // On a coloured surface (a sent bubble) the header takes its ink.
    property color titleColor: AppTheme.onSurface
    property color iconColor: AppTheme.onSurfaceVariant
    default property alias content: body.data
    spacing: 0

    ListTile {
        id: header
        objectName: expansion.objectName.length > 0 ? expansion.objectName + "-header" : ""
        Layout.fillWidth: true
        title: expansion.title
        subtitle: expansion.subtitle
        leadingIcon: expansion.leadingIcon
        titleColor: expansion.titleColor
        iconColor: expansion.iconColor
        trailingWidth: KitLayout.trailingIcon
        Accessible.role: Accessible.Button
        Accessible.name: expansion.title
        trailing: Icon {
            name: expansion.expanded ? "expand_less" : "expand_more"
            color: expansion.iconColor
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
