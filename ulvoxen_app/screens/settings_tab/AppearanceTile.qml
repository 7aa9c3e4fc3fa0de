// The appearance row: the current theme mode, and a sheet to choose the
// mode and enhanced contrast. A choice that could not be stored is said
// under the row with "Retry".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

ColumnLayout {
    id: tile
    readonly property QtObject controller: appearance
    visible: appearance.available
    spacing: 0

    AppearanceTileController {
        id: appearance
    }

    ListTile {
        objectName: "appearance-choice"
        Layout.fillWidth: true
        title: appearance.title
        subtitle: appearance.modeText
        leadingIcon: "brightness_auto"
        trailingWidth: KitLayout.trailingIcon
        trailing: Icon { name: "chevron_right"; color: AppTheme.onSurfaceVariant }
        onClicked: sheet.open()
    }
    RowLayout {
        objectName: "appearance-save-failed"
        visible: appearance.saveFailed
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Label {
            Layout.fillWidth: true
            text: appearance.failedText
            wrapMode: Text.Wrap
            color: AppTheme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "appearance-retry"
            variant: "text"
            text: appearance.retryText
            onClicked: appearance.retry()
        }
    }

    BottomSheet {
        id: sheet
        contentItem: ColumnLayout {
            spacing: 4
            // The sheet stands in the overlay, outside the root that mirrors
            // the page for a right-to-left language.
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true
            Label {
                objectName: "appearance-sheet-title"
                text: appearance.title
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: appearance.modeLabels
                RadioButton {
                    required property int index
                    required property string modelData
                    objectName: "appearance-" + ["system", "light", "dark"][index]
                    Layout.fillWidth: true
                    text: modelData
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    checked: appearance.modeIndex === index
                    Accessible.name: modelData
                    onClicked: {
                        sheet.close()
                        appearance.chooseMode(index)
                    }
                }
            }
            SwitchTile {
                objectName: "appearance-contrast"
                Layout.fillWidth: true
                title: appearance.contrastText
                switchedOn: appearance.contrast
                onToggledTo: (value) => {
                    sheet.close()
                    appearance.chooseContrast(value)
                }
            }
        }
    }
}
