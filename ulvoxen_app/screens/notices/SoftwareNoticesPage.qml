// The licence page: the notices of the software the application is built
// from, one expandable entry per package group.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Notices

Page {
    id: page
    objectName: "softwareNoticesPage"
    // The caller sets the page's title; it names the page for screen readers.
    Accessible.name: title

    SoftwareNoticesModel {
        id: notices
        Component.onCompleted: reload()
    }

    ListView {
        objectName: "softwareNotices"
        anchors.fill: parent
        model: notices
        clip: true
        delegate: ItemDelegate {
            id: entry
            required property string packages
            required property string notice
            property bool expanded: false
            width: ListView.view.width
            Accessible.name: entry.packages
            onClicked: expanded = !expanded
            contentItem: Column {
                spacing: 8
                Label {
                    width: parent.width
                    text: entry.packages
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Label {
                    width: parent.width
                    visible: entry.expanded
                    text: entry.notice
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
        }
    }
}
