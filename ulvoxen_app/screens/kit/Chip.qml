// A filter chip: a rounded outlined label that shows a check while selected.
// Its accessible name is its text.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

AbstractButton {
    id: chip
    property bool selected: false
    implicitHeight: 48
    implicitWidth: row.implicitWidth + 32
    focusPolicy: Qt.StrongFocus
    font.pixelSize: Math.round(14 * AppTheme.textScale)
    // Screen readers hear the button's own checked state (Qt Quick Controls
    // 6.4 replace one set in QML); a tap must not flip it, `selected` does.
    checkable: true
    checked: selected
    onToggled: checked = Qt.binding(() => chip.selected)
    Accessible.role: Accessible.RadioButton
    Accessible.name: text
    Accessible.onPressAction: chip.clicked()

    background: Item {
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 32
            radius: 8
            color: chip.selected ? AppTheme.surfaceContainerHighest : "transparent"
            border.width: chip.selected ? 0 : 1
            border.color: AppTheme.outline
        }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                visible: chip.selected
                name: "check"
                size: 18
                color: AppTheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: chip.text
                font: chip.font
                color: AppTheme.onSurface
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
            }
        }
    }
}
