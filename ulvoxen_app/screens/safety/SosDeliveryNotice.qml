// The card of the SOS last sent: when it went, with a close button that
// takes the card away everywhere; who received it, how many nearby devices
// took over its public copy and a partial failure, announced as they
// change; then the end of the SOS, or the button that ends it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

Card {
    id: card
    objectName: "sosDeliveryNotice"
    visible: delivery.shown
    Accessible.role: Accessible.Grouping
    Accessible.name: delivery.title

    SosDeliveryController { id: delivery }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: 8
            color: AppPalette.emergency
            Icon {
                anchors.centerIn: parent
                name: "sos"
                color: AppPalette.onEmergency
            }
        }
        Label {
            objectName: "sosDeliveryTitle"
            Layout.fillWidth: true
            text: delivery.title
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        KitIconButton {
            objectName: "sosDeliveryClose"
            iconName: "close"
            label: delivery.closeLabel
            onClicked: delivery.close()
        }
    }
    Repeater {
        model: delivery.lines
        Label {
            required property string modelData
            required property int index
            objectName: "sosDeliveryLine-" + index
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.description: "live"
        }
    }
    Repeater {
        model: delivery.endLines
        Label {
            required property string modelData
            required property int index
            objectName: "sosDeliveryEnd-" + index
            Layout.fillWidth: true
            text: modelData
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            font.weight: index === 0 ? Font.DemiBold : Font.Normal
            color: AppTheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    KitButton {
        objectName: "sosDeliveryEndAction"
        visible: delivery.canEnd
        Layout.alignment: Qt.AlignLeft
        variant: "outlined"
        iconName: "check_circle"
        text: delivery.endLabel
        onClicked: delivery.end()
    }
}
