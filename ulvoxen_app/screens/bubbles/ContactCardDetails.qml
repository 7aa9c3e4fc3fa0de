// The read-only view of a card's fields: each label above its value, 8
// apart; phone numbers and e-mail addresses read left to right in any
// language.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

ColumnLayout {
    id: details
    objectName: "contact-card-details"
    property var fields: []
    property color tint: AppTheme.onSurface
    spacing: 8
    Repeater {
        model: details.fields
        delegate: ColumnLayout {
            required property var modelData
            objectName: "contact-card-field-" + modelData.key
            Layout.fillWidth: true
            spacing: 2
            Label {
                text: modelData.label
                color: details.tint
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                font.weight: Font.Medium
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: modelData.value
                color: details.tint
                wrapMode: Text.Wrap
                LayoutMirroring.enabled: modelData.leftToRight ? false : undefined
                horizontalAlignment: modelData.leftToRight ? Text.AlignLeft : Text.AlignLeading
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
