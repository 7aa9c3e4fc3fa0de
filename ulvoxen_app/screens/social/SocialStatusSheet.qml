// The availability: one row per availability, then (unless "Not
// specified") the durations "1 hour", "Today" (while the next local midnight
// is at most a day away) and "Until I change it", and "Apply". A "Today"
// that no longer fits when applied falls back to "1 hour" and the sheet
// stays open. It gives {availability, hasDeadline, startsAt, duration}.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialSheet {
    id: sheet
    objectName: "socialStatusSheet"
    property int current: 0
    readonly property SocialStatusSheetState status: SocialStatusSheetState {
        availability: sheet.current
    }
    title: rules.availabilityTitle

    Repeater {
        model: sheet.status.availabilities
        ListTile {
            required property var modelData
            objectName: modelData.name
            Layout.fillWidth: true
            title: modelData.label
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon {
                name: "check"
                color: AppTheme.primary
                visible: modelData.selected
            }
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            onClicked: sheet.status.availability = modelData.value
        }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        visible: sheet.status.durations.length > 0
        color: AppTheme.outlineVariant
    }
    Repeater {
        model: sheet.status.durations
        ListTile {
            required property var modelData
            objectName: modelData.name
            Layout.fillWidth: true
            title: modelData.label
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon {
                name: "check"
                color: AppTheme.primary
                visible: modelData.selected
            }
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            onClicked: sheet.status.duration = modelData.value
        }
    }
    KitButton {
        objectName: "socialStatusApply"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: sheet.rules.applyText
        Accessible.name: text
        onClicked: {
            const result = sheet.status.apply()
            if (result.availability !== undefined) sheet.finish(result)
        }
    }
}
