// The emergency tab: the SOS, safety status, battery and normal-mode notices, the SOS button with its note, then the
// emergency tools and the outdoor-use warning. EmergencyTabController
// decides which entries stand and which act; an inactive entry is shown as
// usual and does nothing when tapped.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety
import Ulvoxen.Settings
import Ulvoxen.Emergency

Page {
    id: page
    objectName: "emergencyPage"
    readonly property var t: tab.texts
    Accessible.role: Accessible.Pane
    Accessible.name: t.title || ""
    background: Rectangle { color: AppTheme.pageBackground }

    EmergencyTabController {
        id: tab
    }
    EmergencyNoticesController {
        id: notices
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(body.width, 800) - 32
            spacing: 8

            // The SOS last sent, then the sends still pending or failed.
            SosDeliveryNotice {
                objectName: "emergencySosDelivery"
                visible: notices.sosDelivery
                Layout.fillWidth: true
            }
            Card {
                objectName: "emergencySosPending"
                visible: notices.sosPending
                Layout.fillWidth: true
                Accessible.role: Accessible.Grouping
                Accessible.name: notices.texts.sosPending || ""
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon { name: "sos"; color: "#A31515"; Accessible.ignored: true }
                    Label {
                        Layout.fillWidth: true
                        text: notices.texts.sosPending || ""
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurface
                        Accessible.ignored: true
                    }
                    KitIconButton {
                        objectName: "emergencySosPendingOpen"
                        iconName: "chevron_right"
                        label: notices.texts.sosPending || ""
                        onClicked: notices.openPending()
                    }
                }
            }
            Loader {
                objectName: "emergencySafetyNotice"
                Layout.fillWidth: true
                active: tab.safetyNotice !== null
                visible: active && item && item.visible
                sourceComponent: SafetyStatusNotice { controller: tab.safetyNotice }
            }
            // Empty unless a power-saving mode runs on a low or critical battery.
            BatteryStatusNotice {
                Layout.fillWidth: true
            }
            // Empty unless the contact policy asks to choose between protected and normal mode.
            Card {
                objectName: "emergencyNormalModeOffer"
                visible: notices.normalOffer
                Layout.fillWidth: true
                Accessible.role: Accessible.Grouping
                Accessible.name: (notices.texts.normalTitle || "") + ". " + (notices.texts.normalBody || "")
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: notices.texts.normalTitle || ""
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.bold: true
                    color: AppTheme.onSurface
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: notices.texts.normalBody || ""
                    color: AppTheme.onSurfaceVariant
                    Accessible.ignored: true
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    KitButton {
                        objectName: "emergencyNormalModeKeep"
                        variant: "outlined"
                        text: notices.texts.keep || ""
                        enabled: !notices.busy
                        onClicked: notices.chooseNormal(false)
                    }
                    KitButton {
                        objectName: "emergencyNormalModeEnable"
                        text: notices.texts.enable || ""
                        enabled: !notices.busy
                        onClicked: notices.chooseNormal(true)
                    }
                }
            }
            Button {
                id: sos
                objectName: "emergency-sos"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.round(64 * AppTheme.textScale)
                // The same text in every language.
                text: "SOS"
                enabled: tab.sosEnabled
                Accessible.name: text
                contentItem: Label {
                    text: sos.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: "white"
                    font.pixelSize: Math.round(24 * AppTheme.textScale)
                    font.weight: Font.Bold
                }
                background: Rectangle {
                    radius: 12
                    color: "#A31515"
                    opacity: sos.enabled ? 1 : 0.38
                }
                onClicked: tab.pressSos()
            }
            Label {
                objectName: "emergencySosNote"
                Layout.fillWidth: true
                text: page.t.sosNote || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: tab.entries
                delegate: ListTile {
                    required property var modelData
                    objectName: modelData.key
                    Layout.fillWidth: true
                    title: modelData.title
                    subtitle: modelData.subtitle
                    leadingIcon: modelData.icon
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.subtitle.length > 0 ? modelData.title + ", " + modelData.subtitle
                                                                    : modelData.title
                    onClicked: tab.open(modelData.key)
                }
            }
            ExpansionTile {
                id: outdoor
                objectName: "emergency-outdoor"
                Layout.fillWidth: true
                title: page.t.outdoorTitle || ""
                leadingIcon: "landscape"
                Label {
                    objectName: "emergencyOutdoorDetails"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    text: page.t.outdoorDetails || ""
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
