// A list row that keeps the one-line layout (leading icon, texts, trailing
// control) while every word fits its text column, and stacks (leading above
// the title, the trailing control under the subtitle at the end edge) once
// the text size makes one word too wide; no word is broken inside, no
// control squeezed. KitLayout decides at every layout.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls
import QtQuick.Layouts

AbstractButton {
    id: tile
    property string title
    property string subtitle
    // Lines the subtitle may take before it is cut with an ellipsis; 0: all.
    property int subtitleLines: 0
    property string leadingIcon
    property Item trailing: null
    // 0 none, KitLayout.trailingIcon, KitLayout.trailingControl or a text
    // button's label width plus 48.
    property real trailingWidth: trailing === null ? 0 : KitLayout.trailingControl
    property bool tappable: true
    // An action row takes one accent for its icon and title.
    property color iconColor: AppTheme.onSurfaceVariant
    property color titleColor: AppTheme.onSurface
    readonly property font titleFont: Qt.font({pixelSize: Math.round(16 * AppTheme.textScale)})
    readonly property font subtitleFont: Qt.font({pixelSize: Math.round(14 * AppTheme.textScale)})
    // Read only once the tile is complete: while it is being made, a row's
    // own trailingWidth is still an unevaluated binding, and reading it here
    // would evaluate it inside this one, which the engine reports as a
    // binding loop.
    property bool _complete: false
    readonly property bool stacked: _complete && KitLayout.needsReflow(title, titleFont, subtitle, subtitleFont,
                                                                       leadingIcon.length > 0, trailingWidth, width)
    Component.onCompleted: _complete = true
    hoverEnabled: tappable
    focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
    implicitWidth: 320
    leftPadding: stacked ? 8 : 16
    rightPadding: stacked ? 8 : 16
    topPadding: 8
    bottomPadding: 8
    implicitHeight: Math.max(56, layout.implicitHeight + topPadding + bottomPadding)
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: subtitle.length > 0 ? title + ", " + subtitle : title
    Accessible.onPressAction: if (tappable) tile.clicked()
    Keys.onReturnPressed: (event) => { if (tappable && enabled) tile.clicked() }
    Keys.onEnterPressed: (event) => { if (tappable && enabled) tile.clicked() }

    background: Rectangle {
        color: AppTheme.onSurface
        opacity: tile.tappable && tile.pressed ? 0.12 : tile.tappable && tile.hovered ? 0.06 : 0
    }

    onTrailingChanged: if (trailing) trailing.parent = tile.stacked ? stackedSlot : lineSlot
    onStackedChanged: if (trailing) trailing.parent = tile.stacked ? stackedSlot : lineSlot

    contentItem: GridLayout {
        id: layout
        columns: tile.stacked ? 1 : 3
        columnSpacing: 16
        rowSpacing: 8

        Icon {
            visible: tile.leadingIcon.length > 0
            name: tile.leadingIcon
            color: tile.iconColor
            Layout.alignment: tile.stacked ? Qt.AlignLeft : Qt.AlignVCenter
            Layout.minimumWidth: tile.stacked ? 24 : 40
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: tile.title
                font: tile.titleFont
                color: tile.enabled ? tile.titleColor : AppTheme.outline
                wrapMode: Text.WordWrap
                Accessible.ignored: true
            }
            Text {
                Layout.fillWidth: true
                visible: tile.subtitle.length > 0
                text: tile.subtitle
                font: tile.subtitleFont
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.WordWrap
                maximumLineCount: tile.subtitleLines > 0 ? tile.subtitleLines : 1000000
                elide: tile.subtitleLines > 0 ? Text.ElideRight : Text.ElideNone
                Accessible.ignored: true
            }
            Item {
                id: stackedSlot
                visible: tile.stacked && tile.trailing !== null
                Layout.alignment: Qt.AlignRight
                implicitWidth: tile.trailing ? tile.trailing.implicitWidth : 0
                implicitHeight: tile.trailing ? tile.trailing.implicitHeight : 0
            }
        }
        Item {
            id: lineSlot
            visible: !tile.stacked && tile.trailing !== null
            implicitWidth: tile.trailing ? tile.trailing.implicitWidth : 0
            implicitHeight: tile.trailing ? tile.trailing.implicitHeight : 0
        }
    }
}
