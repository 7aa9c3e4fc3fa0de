// The full-page frame that the finding screens and many others share: the
// title in the top bar while it fits on one line (never cut), else at the
// head of the body as a heading; the body a centred scrolling column at most
// 760 wide, whose size it publishes to its parts (KitLayout.viewportOf).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Page {
    id: frame
    objectName: "findingPageScaffold"
    property bool titleInBody: false
    property bool showBack: false
    property string backLabel
    signal back()
    default property alias content: column.data
    // The body's size, for the parts that size themselves by it.
    readonly property size pageViewport: Qt.size(body.width, body.height)
    readonly property font titleFont: Qt.font({pixelSize: Math.round(22 * AppTheme.textScale)})
    readonly property var layout: KitLayout.pageFrame(title, titleFont, width, height, showBack, titleInBody)
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: title

    header: TopBar {
        implicitHeight: frame.layout.barHeight
        title: frame.layout.titleInBody ? "" : frame.title
        showBack: frame.showBack
        backLabel: frame.backLabel
        onBack: frame.back()
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        // The content stays at its bounds; the pull shows as the glow.
        boundsBehavior: Flickable.DragAndOvershootBounds
        boundsMovement: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 16
            width: Math.min(body.width, 760) - 32
            spacing: 0
            Label {
                objectName: "findingPageTitle"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                visible: frame.layout.titleInBody
                text: frame.title
                font: frame.titleFont
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
    }
    ScrollGlow {
        objectName: "findingGlow"
        anchors.fill: body
        target: body
    }
}
