// A Material 3 card: a rounded surface with an outline, holding its
// children in a padded column.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Layouts

Rectangle {
    id: card
    default property alias content: column.data
    property real padding: 16
    property alias spacing: column.spacing
    radius: AppTheme.cardRadius
    color: AppTheme.surfaceContainerLow
    border.width: 1
    border.color: AppTheme.outlineVariant
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 8
    }
}
