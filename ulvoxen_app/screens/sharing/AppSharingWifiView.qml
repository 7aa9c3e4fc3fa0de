// The Wi-Fi step of app sharing: the temporary network as a Wi-Fi QR code,
// the hint, "Continue" and, folded, the network's name and password.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Sharing

ColumnLayout {
    id: wifi
    property string networkName
    property string networkPassword
    property bool busy: false
    readonly property QtObject controller: views
    readonly property var t: views.texts
    signal continueChosen()
    spacing: 12

    AppSharingViewsController {
        id: views
        networkName: wifi.networkName
        networkPassword: wifi.networkPassword
    }

    component Detail: ColumnLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Layout.margins: 8
        spacing: 2
        Label {
            text: parent.label
            font.weight: Font.Medium
        }
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: parent.value
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignLeft
            LayoutMirroring.enabled: false
            color: AppTheme.onSurface
            Accessible.name: parent.label + ": " + text
        }
    }

    AppSharingQrView {
        objectName: "app-share-wifi-qr"
        visible: views.wifiValid
        text: views.wifiQrText
        description: wifi.t.wifiQrDescription || ""
    }
    Label {
        Layout.fillWidth: true
        text: wifi.t.wifiHint || ""
        wrapMode: Text.Wrap
    }
    KitButton {
        objectName: "app-share-wifi-continue"
        Layout.alignment: Qt.AlignHCenter
        text: wifi.t.continue || ""
        enabled: !wifi.busy
        onClicked: wifi.continueChosen()
    }
    ExpansionTile {
        objectName: "app-share-wifi-details"
        Layout.fillWidth: true
        title: wifi.t.wifiDetails || ""
        Detail {
            objectName: "app-share-wifi-name"
            label: wifi.t.networkName || ""
            value: wifi.networkName
        }
        Detail {
            objectName: "app-share-wifi-password"
            label: wifi.t.networkPassword || ""
            value: wifi.networkPassword
        }
    }
}
