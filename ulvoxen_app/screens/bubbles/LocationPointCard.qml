// A shared position under a message: the buttons to open it in a maps
// application and to copy it, its accuracy and age, and the coordinates on
// request, always left to right.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: card
    objectName: "location-point-card"
    property var location: ({})
    property color tint: AppTheme.onSurface
    // On a coloured bubble (a sent one) the actions and the coordinates
    // header take the tint: the primary colour vanished on it.
    property bool onColour: false
    property bool showActions: true
    // The widest its buttons may grow; a longer label is cut short rather
    // than drawn past the bubble (large text).
    property real maximumWidth: Number.POSITIVE_INFINITY
    // The width the buttons ask for, whatever they were given: a host that
    // sizes itself to its content reads this rather than the card's own.
    readonly property real actionsWidth: showActions ? Math.max(openMap.implicitWidth, copyAction.implicitWidth) : 0
    readonly property var t: BubbleViews.locationTexts(location)
    spacing: 4

    Flow {
        Layout.fillWidth: true
        visible: card.showActions
        spacing: 8
        KitButton {
            id: openMap
            objectName: "location-open-map"
            width: Math.min(implicitWidth, card.maximumWidth)
            variant: "text"
            inkColor: card.onColour ? card.tint : AppTheme.primary
            iconName: "map"
            text: card.t.openMap || ""
            onClicked: BubbleViews.openLocation(card.location)
        }
        KitButton {
            id: copyAction
            objectName: "location-copy"
            width: Math.min(implicitWidth, card.maximumWidth)
            variant: "text"
            inkColor: card.onColour ? card.tint : AppTheme.primary
            iconName: "content_copy"
            text: card.t.copy || ""
            onClicked: BubbleViews.copyLocation(card.location)
        }
    }
    Repeater {
        model: [card.t.accuracy, card.t.age, card.t.uncertainty].filter(line => line !== undefined)
        delegate: Label {
            required property var modelData
            Layout.fillWidth: true
            text: modelData
            color: card.tint
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    ExpansionTile {
        objectName: "location-coordinates"
        Layout.fillWidth: true
        titleColor: card.onColour ? card.tint : AppTheme.onSurface
        iconColor: card.onColour ? card.tint : AppTheme.onSurfaceVariant
        title: card.t.show || ""
        Label {
            objectName: "location-coordinates-text"
            text: card.t.coordinates || ""
            color: card.tint
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
