// The sort-and-filter sheet of the people list: two sort rows (age, name)
// with an ascending and a descending button, the status, type and gender
// chips, and Reset and Apply. Every choice takes effect at once; Apply only
// closes the sheet. The controller holds every rule and text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

BottomSheet {
    id: sheet

    FilterModalController {
        id: filters
    }

    contentItem: ScrollView {
        id: scroll
        objectName: "filterModal"
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight

        ColumnLayout {
            id: body
            width: scroll.availableWidth
            spacing: 8

            Label {
                objectName: "filterModalTitle"
                Layout.fillWidth: true
                text: filters.texts.title || ""
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: filters.texts.sortBy || ""
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.bold: true
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: [{key: "age", label: filters.texts.age || ""}, {key: "name", label: filters.texts.name || ""}]
                RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: modelData.label
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(14 * AppTheme.textScale)
                        color: AppTheme.onSurface
                    }
                    KitIconButton {
                        objectName: "filterSort-" + modelData.key + "Asc"
                        iconName: "arrow_upward"
                        label: modelData.label + ", " + (filters.texts.ascending || "")
                        ToolTip.text: filters.texts.ascending || ""
                        color: filters.sort === modelData.key + "Asc" ? AppTheme.primary : AppTheme.onSurfaceVariant
                        onClicked: filters.chooseSort(modelData.key + "Asc")
                    }
                    KitIconButton {
                        objectName: "filterSort-" + modelData.key + "Desc"
                        iconName: "arrow_downward"
                        label: modelData.label + ", " + (filters.texts.descending || "")
                        ToolTip.text: filters.texts.descending || ""
                        color: filters.sort === modelData.key + "Desc" ? AppTheme.primary : AppTheme.onSurfaceVariant
                        onClicked: filters.chooseSort(modelData.key + "Desc")
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                implicitHeight: 1
                color: AppTheme.outlineVariant
                Accessible.ignored: true
            }
            Label {
                Layout.fillWidth: true
                text: filters.texts.filterBy || ""
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.bold: true
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            Label {
                text: filters.texts.status || ""
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: ["online", "nearby"]
                    Chip {
                        required property string modelData
                        objectName: "filterStatus-" + modelData
                        text: filters.texts[modelData] || ""
                        selected: filters.status === modelData
                        onClicked: filters.chooseStatus(modelData, !selected)
                    }
                }
            }

            Label {
                text: filters.texts.type || ""
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: ["all", "trusted", "blacklisted"]
                    Chip {
                        required property string modelData
                        objectName: "filterType-" + modelData
                        text: filters.texts[modelData] || ""
                        selected: filters.type === modelData
                        onClicked: filters.chooseType(modelData, !selected)
                    }
                }
            }

            Label {
                text: filters.texts.gender || ""
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: ["male", "female", "other", "unspecified"]
                    Chip {
                        required property string modelData
                        objectName: "filterGender-" + modelData
                        text: filters.texts[modelData] || ""
                        selected: filters.genders.indexOf(modelData) >= 0
                        onClicked: filters.toggleGender(modelData)
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8
                Item { Layout.fillWidth: true }
                KitButton {
                    objectName: "filterReset"
                    variant: "text"
                    text: filters.texts.reset || ""
                    onClicked: filters.reset()
                }
                KitButton {
                    objectName: "filterApply"
                    text: filters.texts.apply || ""
                    onClicked: sheet.close()
                }
            }
        }
    }
}
