// The choice of a text's original language: a heading, a search over the
// languages' names and one row per offered language, the selected one
// checked. Without `tappable` the rows cannot be chosen (a save runs).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: choices
    objectName: "translationSourceChoices"
    required property var model
    required property var texts
    property bool tappable: true
    default property alias leading: leadingBlock.data
    signal chosen(string tag)
    spacing: 8

    Text {
        objectName: "translationChooseSource"
        Layout.fillWidth: true
        Layout.margins: 16
        text: choices.texts.heading
        color: AppTheme.onSurface
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    OutlinedTextField {
        objectName: "translationSourceSearch"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        leadingIcon: "search"
        label: choices.texts.search
        accessibleName: choices.texts.search
        inputMethodHints: Qt.ImhNoPredictiveText
        onTextChanged: choices.model.query = text
    }
    ColumnLayout {
        id: leadingBlock
        Layout.fillWidth: true
    }
    Repeater {
        model: choices.model
        delegate: ListTile {
            id: row
            required property string tag
            required property string name
            required property bool selected
            objectName: "translation-source-" + tag
            Layout.fillWidth: true
            title: name
            tappable: choices.tappable
            enabled: choices.tappable
            titleColor: selected ? AppTheme.primary : AppTheme.onSurface
            checkable: true
            checked: selected
            Accessible.role: Accessible.RadioButton
            Accessible.name: name
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon {
                name: "check"
                visible: row.selected
                color: AppTheme.primary
            }
            onClicked: {
                row.checked = Qt.binding(() => row.selected)
                choices.chosen(row.tag)
            }
        }
    }
}
