// The people radar: contacts in the upper half of a circular chart and
// everybody else in the lower half, placed by signal strength; below 304
// wide the same people as two lists. Every position and text comes from the
// view model; the chart tells signal strength only, never distance or
// direction.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

ColumnLayout {
    id: radar
    objectName: "peopleRadar"
    required property QtObject view
    spacing: 8
    onWidthChanged: if (view) view.availableWidth = width
    onViewChanged: if (view) view.availableWidth = width

    // Full bars, two bars and one bar, told apart at the legend's size.
    readonly property var bars: ({hot: "signal_cellular_alt", warm: "signal_cellular_alt_2_bar",
                                  cold: "signal_cellular_alt_1_bar"})

    Label {
        objectName: "peopleRadarEmpty"
        visible: radar.view.empty
        Layout.fillWidth: true
        Layout.margins: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: radar.view.emptyText
        color: AppTheme.onSurfaceVariant
    }

    Label {
        visible: !radar.view.empty && !radar.view.compact
        Layout.alignment: Qt.AlignHCenter
        text: radar.view.contactsText
        font.bold: true
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Item {
        objectName: "peopleRadarChart"
        visible: !radar.view.empty && !radar.view.compact
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: radar.view.side
        Layout.preferredHeight: radar.view.side
        Repeater {
            model: [radar.view.coldRadius, radar.view.warmRadius, radar.view.hotRadius]
            Rectangle {
                required property real modelData
                x: radar.view.side / 2 - modelData
                y: radar.view.side / 2 - modelData
                width: modelData * 2
                height: modelData * 2
                radius: modelData
                color: "transparent"
                border.color: AppTheme.outline
                Accessible.ignored: true
            }
        }
        Repeater {
            model: radar.view.compact ? [] : radar.view.people
            AbstractButton {
                required property var modelData
                objectName: "radar-person-" + modelData.id
                x: modelData.x
                y: modelData.y
                width: 48
                height: 48
                Accessible.name: modelData.label
                ToolTip.visible: hovered
                ToolTip.text: modelData.label
                onClicked: radar.view.openPerson(modelData.id)
                contentItem: Item {
                    SocialAvatar {
                        anchors.centerIn: parent
                        name: modelData.name
                        radiusSize: 20
                    }
                    Rectangle {
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        width: 18
                        height: 18
                        radius: 9
                        color: AppTheme.surface
                        Icon {
                            anchors.centerIn: parent
                            name: radar.bars[modelData.band]
                            size: 14
                            color: AppTheme.primary
                        }
                    }
                }
            }
        }
    }
    Label {
        visible: !radar.view.empty && !radar.view.compact
        Layout.alignment: Qt.AlignHCenter
        text: radar.view.othersText
        font.bold: true
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Repeater {
        model: radar.view.compact && !radar.view.empty ? [true, false] : []
        ColumnLayout {
            required property bool modelData
            readonly property var members: radar.view.people.filter(p => p.contact === modelData)
            visible: members.length > 0
            Layout.fillWidth: true
            Label {
                text: modelData ? radar.view.contactsText : radar.view.othersText
                font.bold: true
                Layout.leftMargin: 16
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: parent.members
                ListTile {
                    required property var modelData
                    objectName: "radar-person-" + modelData.id
                    Layout.fillWidth: true
                    title: modelData.name
                    subtitle: modelData.bandText
                    leadingIcon: "person"
                    onClicked: radar.view.openPerson(modelData.id)
                }
            }
        }
    }

    // Centred as one line while it fits; a narrower radar wraps it.
    Flow {
        objectName: "peopleRadarLegend"
        visible: !radar.view.empty
        readonly property real lineWidth: {
            let width = spacing * Math.max(0, legendItems.count - 1)
            for (let i = 0; i < legendItems.count; ++i)
                width += legendItems.itemAt(i) ? legendItems.itemAt(i).implicitWidth : 0
            return width
        }
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: Math.min(lineWidth, radar.width - 32)
        Layout.topMargin: 8
        spacing: 16
        Repeater {
            id: legendItems
            model: radar.view.legend
            Row {
                required property var modelData
                spacing: 4
                Icon { name: radar.bars[modelData.band]; size: 18; color: AppTheme.primary }
                Label { text: modelData.label; color: AppTheme.onSurfaceVariant }
            }
        }
    }

    ExpansionTile {
        objectName: "peopleRadarLearnMore"
        Layout.fillWidth: true
        title: radar.view.learnMoreText
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: radar.view.infoText
            color: AppTheme.onSurfaceVariant
        }
    }
}
