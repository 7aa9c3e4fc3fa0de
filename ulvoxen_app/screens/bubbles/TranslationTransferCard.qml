// A language pack as a message: install a received pack, or send one a
// contact asked for. A request for a pack this device lacks shows nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: card
    objectName: "translationTransferCard"
    required property var controller
    property color color: AppTheme.onSurface
    visible: controller.visible
    spacing: 4

    Text {
        objectName: "translationPackPair"
        Layout.fillWidth: true
        visible: text.length > 0
        text: card.controller.pairLine.length > 0
              ? card.controller.pairLine + "\n" + card.controller.sizeText : ""
        color: card.color
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(15 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: failure
        objectName: "translationPackError"
        Layout.fillWidth: true
        visible: text.length > 0
        text: card.controller.errorText
        color: AppTheme.error
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: failure.text
    }
    ProgressBar {
        Layout.fillWidth: true
        visible: card.controller.busy
        indeterminate: true
        Accessible.name: card.controller.buttonText
    }
    Text {
        objectName: "translationPackDone"
        visible: text.length > 0
        text: card.controller.doneText
        color: card.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "translationPackAction"
        variant: "tonal"
        visible: text.length > 0
        enabled: !card.controller.busy
        Layout.minimumWidth: 48
        Layout.minimumHeight: 48
        text: card.controller.buttonText
        onClicked: card.controller.act()
    }
    // Hosts that give the view more height than it needs keep it at the top.
    Item {
        Layout.fillHeight: true
    }
}
