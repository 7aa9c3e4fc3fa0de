// "Connection health": the live link and route figures as five cards (two
// a row from 700 wide) and the field test with its buttons and results, in
// one scrolling column at most 900 wide. The controller reads the figures
// anew every 3 seconds while the application is resumed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

Page {
    id: page
    objectName: "diagnosticsPage"
    readonly property QtObject controller: diagnostics
    readonly property var t: diagnostics.texts
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.role: Accessible.Pane
    Accessible.name: t.title !== undefined ? t.title : ""

    DiagnosticsController { id: diagnostics }

    header: TopBar {
        title: page.t.title !== undefined ? page.t.title : ""
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: diagnostics.leave()
    }

    Flickable {
        id: scroll
        objectName: "diagnosticsScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: Math.min(scroll.width, 900) - 32
            x: (scroll.width - width) / 2
            y: 16
            spacing: 12

            Label {
                Layout.fillWidth: true
                text: page.t.hint !== undefined ? page.t.hint : ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                id: cards
                objectName: "diagnosticsCards"
                Layout.fillWidth: true
                spacing: 12
                Repeater {
                    model: diagnostics.cards
                    Card {
                        required property var modelData
                        objectName: "diagnostic-" + modelData.key
                        width: diagnostics.cardWidth(cards.width)
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Icon {
                                name: modelData.icon
                                color: AppTheme.primary
                                Accessible.ignored: true
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.label
                                wrapMode: Text.Wrap
                                color: AppTheme.onSurface
                            }
                            Label {
                                objectName: "diagnostic-" + modelData.key + "-number"
                                text: modelData.number
                                font.pixelSize: Math.round(22 * AppTheme.textScale)
                                color: AppTheme.onSurface
                            }
                        }
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 12
                text: page.t.fieldTest !== undefined ? page.t.fieldTest : ""
                font.pixelSize: Math.round(18 * AppTheme.textScale)
                font.weight: Font.Medium
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: page.t.privacy !== undefined ? page.t.privacy : ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 12
                KitButton {
                    objectName: "field-toggle"
                    iconName: diagnostics.running ? "stop" : "play_arrow"
                    text: diagnostics.toggleLabel
                    enabled: !diagnostics.exporting
                    onClicked: diagnostics.toggle()
                }
                KitButton {
                    objectName: "field-export"
                    variant: "outlined"
                    iconName: "file_download"
                    busy: diagnostics.exporting
                    text: page.t.export !== undefined ? page.t.export : ""
                    enabled: !diagnostics.exporting && diagnostics.hasRows
                    onClicked: diagnostics.exportCsv(page)
                }
                KitButton {
                    objectName: "field-reset"
                    variant: "text"
                    text: page.t.reset !== undefined ? page.t.reset : ""
                    enabled: !diagnostics.exporting && diagnostics.hasRows
                    onClicked: diagnostics.clear()
                }
            }
            Label {
                objectName: "fieldTestBytes"
                Layout.fillWidth: true
                text: diagnostics.bytesText
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "fieldTestDelivery"
                Layout.fillWidth: true
                text: diagnostics.deliveryText
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "fieldTestBattery"
                Layout.fillWidth: true
                text: diagnostics.batteryText
                wrapMode: Text.Wrap
            }
        }
    }
}
