// The devices a language pack can go to (or be asked of): a tap closes the
// sheet with the device's identifier; dismissing it chooses none.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

BottomSheet {
    id: sheet
    objectName: "language-pack-devices"
    required property var devices
    property var routeResult

    contentItem: Flickable {
        id: scroll
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 0
            Repeater {
                model: sheet.devices
                delegate: ListTile {
                    required property var modelData
                    objectName: "pack-device-" + modelData.id
                    Layout.fillWidth: true
                    title: modelData.name
                    onClicked: {
                        sheet.routeResult = modelData.id
                        sheet.close()
                    }
                }
            }
        }
    }
}
