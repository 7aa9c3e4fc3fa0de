// The statistics card: the user's message counts, the errors recorded in
// this run with the two newest, and the two facts about local protection.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

ColumnLayout {
    id: statistics
    objectName: "appStatistics"
    readonly property QtObject controller: stats
    readonly property var t: stats.texts
    spacing: 16

    AppStatisticsController {
        id: stats
    }

    function toneColour(tone) {
        return tone === "success" ? AppPalette.success : tone === "warning" ? AppPalette.warning
            : tone === "error" ? AppTheme.error : AppTheme.primary
    }

    component StatCard: Rectangle {
        id: card
        property string icon
        property string value
        property string label
        property color tone
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 8
        color: Qt.rgba(tone.r, tone.g, tone.b, 26 / 255)
        border.color: Qt.rgba(tone.r, tone.g, tone.b, 77 / 255)
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ": " + value
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 4
            Icon { name: card.icon; size: 20; color: card.tone }
            Label {
                text: card.value
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                font.bold: true
                color: card.tone
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: card.label
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.ignored: true
            }
        }
    }

    // A small card of one security fact: its icon and a check mark side by
    // side, then its name and its value, each wrapping inside the card's
    // half of the row (a long value once ran over its neighbour).
    component SecurityCard: Rectangle {
        id: fact
        property string icon
        property string value
        property string label
        property color tone
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        Layout.alignment: Qt.AlignTop
        implicitHeight: factColumn.implicitHeight + 24
        radius: 8
        color: Qt.rgba(tone.r, tone.g, tone.b, 26 / 255)
        border.color: Qt.rgba(tone.r, tone.g, tone.b, 77 / 255)
        Accessible.role: Accessible.StaticText
        Accessible.name: label + ": " + value
        ColumnLayout {
            id: factColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 4
            Row {
                spacing: 4
                Icon { name: fact.icon; size: 16; color: fact.tone }
                Icon { name: "check"; size: 12; color: AppPalette.success; anchors.verticalCenter: parent.verticalCenter }
            }
            Label {
                Layout.fillWidth: true
                text: fact.label
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: Font.Medium
                color: AppTheme.onSurface
                Accessible.ignored: true
            }
            Label {
                objectName: "securityValue"
                Layout.fillWidth: true
                text: fact.value
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.ignored: true
            }
        }
    }

    Label {
        text: statistics.t.title || ""
        font.pixelSize: Math.round(24 * AppTheme.textScale)
        font.bold: true
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    BusyIndicator {
        visible: stats.loading
        running: visible
        Layout.alignment: Qt.AlignHCenter
        Accessible.ignored: true
    }
    Label {
        objectName: "app-statistics-failed"
        visible: stats.failed
        Layout.alignment: Qt.AlignHCenter
        text: statistics.t.couldNotLoad || ""
        Accessible.name: text
    }
    Label {
        visible: !stats.loading && !stats.failed
        text: statistics.t.messages || ""
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    GridLayout {
        visible: !stats.loading && !stats.failed
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 12
        rowSpacing: 12
        Repeater {
            model: stats.messageCards
            StatCard {
                required property var modelData
                objectName: "app-statistics-" + modelData.key
                icon: modelData.icon
                value: modelData.value
                label: modelData.label
                tone: statistics.toneColour(modelData.tone)
            }
        }
    }
    Label {
        text: statistics.t.systemHealth || ""
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    StatCard {
        objectName: "app-statistics-errors"
        icon: "warning"
        value: stats.totalErrors
        label: statistics.t.totalErrors || ""
        tone: AppPalette.warning
    }
    Label {
        visible: stats.recentIssues.length > 0
        text: statistics.t.recentIssues || ""
        font.weight: Font.Medium
        Accessible.name: text
    }
    Repeater {
        model: stats.recentIssues
        RowLayout {
            required property var modelData
            Layout.fillWidth: true
            spacing: 8
            Icon { name: modelData.icon; size: 12; color: statistics.toneColour(modelData.tone) }
            Label {
                Layout.fillWidth: true
                text: modelData.message
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.name: text
            }
        }
    }
    Label {
        text: statistics.t.security || ""
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    RowLayout {
        objectName: "app-statistics-security"
        Layout.fillWidth: true
        spacing: 12
        SecurityCard {
            objectName: "app-statistics-encryption"
            icon: "lock"
            value: "ChaCha20-Poly1305"
            label: statistics.t.encryption || ""
            tone: AppPalette.success
        }
        SecurityCard {
            objectName: "app-statistics-database"
            icon: "storage"
            value: "SQLite"
            label: statistics.t.database || ""
            tone: AppTheme.primary
        }
    }
}
