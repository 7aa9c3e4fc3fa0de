// The interests: one ticked or empty box per interest, in the order of the
// list; "Apply" gives the ticked ones in the order they were ticked.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialSheet {
    id: sheet
    objectName: "socialInterestsSheet"
    // Positions of ProfileInterest, in the user's order.
    property var current: []
    property var picked: current.slice()
    title: rules.interestsTitle

    Repeater {
        model: sheet.rules.revision < 0 ? [] : sheet.rules.interestRows(sheet.picked)
        ListTile {
            required property var modelData
            objectName: modelData.name
            Layout.fillWidth: true
            title: modelData.label
            leadingIcon: modelData.ticked ? "check_box" : "check_box_outline_blank"
            iconColor: modelData.ticked ? AppTheme.primary : AppTheme.onSurfaceVariant
            Accessible.role: Accessible.CheckBox
            Accessible.checkable: true
            Accessible.checked: modelData.ticked
            onClicked: sheet.picked = sheet.rules.toggleInterest(sheet.picked, modelData.value)
        }
    }
    KitButton {
        objectName: "socialInterestsApply"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: sheet.rules.applyText
        Accessible.name: text
        onClicked: sheet.finish(sheet.picked)
    }
}
