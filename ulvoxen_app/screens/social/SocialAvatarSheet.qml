// The composed avatar: its preview, the "Initial or emoji" field (one
// cleaned character, the rule run on each edit), the five colours and
// "Apply", which gives {symbol, colour}.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialSheet {
    id: sheet
    objectName: "socialAvatarSheet"
    property string currentSymbol
    property int currentColour: 0
    property string nickname
    property int colour: currentColour
    property bool adjusted: false
    readonly property var palette: rules.revision < 0 ? [] : rules.colours()
    readonly property string shownSymbol: rules.avatarSymbol(symbol.text, nickname)
    title: rules.avatarTitle

    SocialAvatar {
        objectName: "socialAvatarPreview"
        Layout.alignment: Qt.AlignHCenter
        radiusSize: 40
        name: sheet.nickname
        symbol: sheet.shownSymbol
        background: sheet.palette.length > 0 ? sheet.palette[sheet.colour].background : "#bbdefb"
        foreground: sheet.palette.length > 0 ? sheet.palette[sheet.colour].foreground : "#0d47a1"
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: sheet.rules.symbolLabel
        color: AppTheme.onSurfaceVariant
        Accessible.ignored: true
    }
    OutlinedTextField {
        id: symbol
        objectName: "socialAvatarSymbol"
        Layout.fillWidth: true
        Layout.topMargin: 8
        accessibleName: sheet.rules.symbolLabel
        text: sheet.currentSymbol
        onEdited: (before) => {
            const result = sheet.rules.avatarEdit(input.text, input.cursorPosition, input.preeditText.length > 0)
            if (result.adjusted) sheet.adjusted = true
            if (result.text !== input.text) {
                input.text = result.text
                input.cursorPosition = result.cursor
            }
        }
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "socialAvatarAdjusted"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: sheet.adjusted
        text: sheet.rules.adjustedText
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        font.weight: AppTheme.hintWeight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Item { implicitHeight: 16 }
    Repeater {
        model: sheet.palette
        AbstractButton {
            id: row
            required property var modelData
            readonly property bool marked: sheet.colour === modelData.value
            objectName: modelData.name
            Layout.fillWidth: true
            implicitHeight: Math.max(56, line.implicitHeight + 16)
            leftPadding: 16
            rightPadding: 16
            Accessible.role: Accessible.Button
            Accessible.name: modelData.label
            Accessible.checkable: true
            Accessible.checked: marked
            background: Rectangle {
                color: row.marked ? AppTheme.primary : AppTheme.onSurface
                opacity: row.marked ? 0.12 : row.pressed ? 0.12 : row.hovered ? 0.06 : 0
            }
            onClicked: sheet.colour = modelData.value
            contentItem: RowLayout {
                id: line
                spacing: 16
                SocialAvatar {
                    radiusSize: 20
                    name: sheet.nickname
                    symbol: sheet.shownSymbol
                    background: row.modelData.background
                    foreground: row.modelData.foreground
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: row.modelData.label
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.ignored: true
                }
                Icon {
                    name: "check"
                    color: AppTheme.primary
                    opacity: row.marked ? 1 : 0
                }
            }
        }
    }
    KitButton {
        objectName: "socialAvatarApply"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: sheet.rules.applyText
        Accessible.name: text
        onClicked: sheet.finish({symbol: sheet.rules.cleanedSymbol(symbol.text), colour: sheet.colour})
    }
}
