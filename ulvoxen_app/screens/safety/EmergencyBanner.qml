// A banner across the top of every screen: an icon, a semi-bold text of at
// most four lines and its actions in one row. With text scaled above two
// times on a narrow screen the text wraps freely, scrolls within 30 % of the
// window's height and the actions take a row of their own. The text is a
// live region keyed by the banner's id, so a new announcement is read again.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Rectangle {
    id: banner
    required property string bannerId
    required property string text
    property string iconName: "sos"
    property bool sos: true
    // The buttons after the text.
    default property alias actions: actionRow.data
    // The window's top safe-area inset, kept inside the banner.
    property real topInset: 0

    readonly property color foreground: sos ? AppPalette.onEmergency : AppTheme.onErrorContainer
    readonly property bool stacked: AppTheme.textScale > 2 && (Window.width > 0 ? Window.width : width) < 600

    objectName: "emergencyBanner"
    color: sos ? AppPalette.emergency : AppTheme.errorContainer
    implicitHeight: topInset + layout.implicitHeight + 16
    Behavior on color { ColorAnimation { duration: 200 } }

    GridLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: banner.topInset + 8
        anchors.leftMargin: 12
        anchors.rightMargin: 4
        columns: banner.stacked ? 2 : 3
        columnSpacing: 12
        rowSpacing: 4

        Icon {
            Layout.alignment: Qt.AlignVCenter
            name: banner.iconName
            color: banner.foreground
        }
        Flickable {
            id: scroll
            Layout.fillWidth: true
            Layout.preferredHeight: banner.stacked
                                    ? Math.min(label.implicitHeight, (banner.Window.height > 0 ? banner.Window.height : 640) * 0.3)
                                    : label.implicitHeight
            contentWidth: width
            contentHeight: label.implicitHeight
            clip: banner.stacked
            interactive: banner.stacked && contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            Label {
                id: label
                objectName: "emergencyAnnouncement-" + banner.bannerId
                width: scroll.width
                text: banner.text
                wrapMode: Text.Wrap
                maximumLineCount: banner.stacked ? 1000 : 4
                elide: banner.stacked ? Text.ElideNone : Text.ElideRight
                font.weight: Font.DemiBold
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: banner.foreground
                Behavior on color { ColorAnimation { duration: 200 } }
                Accessible.role: Accessible.AlertMessage
                Accessible.name: banner.text
                Accessible.description: "live"
            }
        }
        RowLayout {
            id: actionRow
            Layout.columnSpan: banner.stacked ? 2 : 1
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 0
        }
    }
}
