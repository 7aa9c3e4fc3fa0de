// The social screens' frame: the title in the top bar (wrapping, never cut)
// unless it is long, that is needs more than one line, is taller than the
// bar on a screen wider than high, or would leave the body too little room;
// a long title heads the body instead. The body is a centred scrolling
// column at most 760 wide, inset 16, with an optional bottom part under it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Page {
    id: frame
    objectName: "socialProfileScaffold"
    property bool showBack: false
    property string backLabel
    // Shown under the scrolling body, 16 below it, when given.
    property alias bottomContent: bottomHolder.data
    signal back()
    default property alias content: column.data
    readonly property font titleFont: Qt.font({pixelSize: Math.round(22 * AppTheme.textScale)})
    readonly property var layout: KitLayout.socialFrame(title, titleFont, width, height, showBack)
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: title

    header: TopBar {
        implicitHeight: frame.layout.barHeight
        title: frame.layout.titleInBody ? "" : frame.title
        showBack: frame.showBack
        backLabel: frame.backLabel
        onBack: frame.back()
    }

    // In the page's content item, below the bar.
    ColumnLayout {
        x: (parent.width - width) / 2
        y: 16
        width: Math.min(parent.width, 760) - 32
        height: parent.height - 32
        spacing: 16

        Flickable {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: column.implicitHeight
            boundsBehavior: Flickable.DragAndOvershootBounds
            boundsMovement: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: body.width
                spacing: 0
                Label {
                    objectName: "socialScaffoldTitle"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 16
                    visible: frame.layout.titleInBody
                    text: frame.title
                    font: frame.titleFont
                    color: AppTheme.onSurface
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }
            ScrollGlow {
                parent: body
                anchors.fill: parent
                target: body
            }
        }
        ColumnLayout {
            id: bottomHolder
            objectName: "socialScaffoldBottom"
            Layout.fillWidth: true
            visible: children.length > 0
            spacing: 0
        }
    }
}
