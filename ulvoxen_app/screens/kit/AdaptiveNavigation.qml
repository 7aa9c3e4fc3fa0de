// The home shell's destinations: a navigation rail along the start edge in a
// window at least 600 wide, else a Material 3 bottom bar whose height grows
// with the text scale (80 at 1, 100 at 2, 120 at 4). Each destination has
// an icon, a label (its accessible name) and an optional badge count.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Item {
    id: navigation
    // [{label, icon, badge}]
    property var destinations: []
    property int current: 0
    // Each destination's objectName is this and its index.
    property string keyPrefix: "navigation-"
    property real windowWidth: width
    readonly property bool rail: KitLayout.usesRail(windowWidth)
    readonly property real barHeight: KitLayout.barHeight(AppTheme.textScale)
    signal chosen(int index)

    Rectangle {
        id: railBox
        objectName: "navigationRail"
        visible: navigation.rail
        width: 80
        height: navigation.height
        color: AppTheme.surface
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 12
            spacing: 12
            Repeater {
                model: navigation.rail ? navigation.destinations : []
                delegate: destination
            }
        }
    }
    Rectangle {
        id: barBox
        objectName: "navigationBar"
        visible: !navigation.rail
        anchors.bottom: parent.bottom
        width: navigation.width
        height: navigation.barHeight
        color: AppTheme.surfaceContainer
        Row {
            anchors.fill: parent
            Repeater {
                model: navigation.rail ? [] : navigation.destinations
                delegate: Item {
                    required property var modelData
                    required property int index
                    width: barBox.width / Math.max(1, navigation.destinations.length)
                    height: barBox.height
                    Loader {
                        anchors.centerIn: parent
                        // The whole cell, so that a label never runs into
                        // its neighbour's at a large text scale.
                        width: parent.width - 4
                        sourceComponent: destination
                        property var modelData: parent.modelData
                        property int index: parent.index
                    }
                }
            }
        }
    }

    Component {
        id: destination
        AbstractButton {
            id: button
            property var entry: typeof modelData !== "undefined" ? modelData : ({})
            property int position: typeof index !== "undefined" ? index : 0
            objectName: navigation.keyPrefix + position
            implicitWidth: 72
            implicitHeight: Math.max(56, column.implicitHeight + 8)
            text: entry.label || ""
            Accessible.role: Accessible.PageTab
            Accessible.name: entry.badge > 0 ? text + ", " + entry.badge : text
            Accessible.onPressAction: navigation.chosen(position)
            onClicked: navigation.chosen(position)
            contentItem: Column {
                id: column
                spacing: 4
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 56
                    height: 32
                    radius: 16
                    color: navigation.current === button.position ? AppTheme.surfaceContainerHighest : "transparent"
                    // The keyboard's place shows as a ring round the pill.
                    border.width: button.visualFocus ? 2 : 0
                    border.color: AppTheme.onSurface
                    Icon {
                        anchors.centerIn: parent
                        name: button.entry.icon || ""
                        color: AppTheme.onSurface
                    }
                    Rectangle {
                        visible: button.entry.badge > 0
                        x: parent.width - width / 2 - 12
                        y: 2
                        width: Math.max(16, badgeText.implicitWidth + 8)
                        height: 16
                        radius: 8
                        color: AppTheme.error
                        Text {
                            id: badgeText
                            anchors.centerIn: parent
                            text: button.entry.badge > 99 ? "99+" : String(button.entry.badge)
                            color: AppTheme.onError
                            font.pixelSize: 11
                            Accessible.ignored: true
                        }
                    }
                }
                Text {
                    objectName: button.objectName + "-label"
                    anchors.horizontalCenter: parent.horizontalCenter
                    // Within the destination, on at most two lines; a word
                    // wider than that ends in an ellipsis (the tooltip and
                    // the accessible name keep the whole title).
                    width: button.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    text: button.text
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(12 * AppTheme.textScale)
                    Accessible.ignored: true
                }
            }
        }
    }
}
