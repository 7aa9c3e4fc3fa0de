// The network step of app sharing: the offer to create a temporary Wi-Fi,
// held back while transfers or audio run, and the way to read an
// invitation instead.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Sharing

ColumnLayout {
    id: network
    property bool busy: false
    property bool mediaIdle: true
    property bool failed: false
    readonly property var t: views.texts
    signal createChosen()
    signal readChosen()
    spacing: 12

    AppSharingViewsController {
        id: views
    }

    Label {
        objectName: "app-share-busy"
        visible: !network.mediaIdle
        Layout.fillWidth: true
        text: network.t.busy || ""
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    Label {
        objectName: "app-share-failed"
        visible: network.failed
        Layout.fillWidth: true
        text: network.t.failed || ""
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "app-share-create-wifi"
        Layout.alignment: Qt.AlignHCenter
        text: network.t.createWifi || ""
        enabled: !network.busy && network.mediaIdle
        onClicked: network.createChosen()
    }
    KitButton {
        objectName: "app-share-read"
        Layout.alignment: Qt.AlignHCenter
        variant: "text"
        text: network.t.read || ""
        enabled: !network.busy
        onClicked: network.readChosen()
    }
}
