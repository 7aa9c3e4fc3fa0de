// The top app bar of a page: the page's title as a heading on the surface
// colour, and a back arrow when the page may be left that way.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

ToolBar {
    id: bar
    property string title
    property bool showBack: false
    property string backLabel
    // The title's text scale; a page may hold it lower than the theme's.
    property real titleTextScale: AppTheme.textScale
    // The bar's actions, after the title.
    default property alias actions: actionsRow.data
    signal back()
    implicitHeight: Math.max(64, heading.implicitHeight + 16)
    background: Rectangle {
        color: AppTheme.surface
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: AppTheme.outlineVariant
        }
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 16
        spacing: 4
        KitIconButton {
            objectName: "topBarBack"
            visible: bar.showBack
            iconName: "arrow_back"
            label: bar.backLabel
            color: AppTheme.onSurface
            onClicked: bar.back()
        }
        Label {
            id: heading
            Layout.fillWidth: true
            text: bar.title
            font.pixelSize: Math.round(22 * bar.titleTextScale)
            color: AppTheme.onSurface
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Row {
            id: actionsRow
            spacing: 4
        }
    }
}
