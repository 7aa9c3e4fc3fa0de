// The birth date in the local calendar (Solar Hijri, Buddhist era): a day
// field, a month choice and a year field, in the calendar's own texts and
// digits. OK hands the fields to the controller, which closes the dialog
// with the Gregorian date or shows why it cannot.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

KitDialog {
    id: dialog
    objectName: "localBirthDateDialog"
    required property QtObject controller
    title: controller.localDialogTitle()

    onOpened: {
        controller.clearPickerError()
        day.text = controller.localInitialDay()
        month.currentIndex = controller.localInitialMonth() - 1
        year.text = controller.localInitialYear()
        day.input.forceActiveFocus()
    }
    function confirm() {
        if (controller.chooseLocal(day.text, month.currentIndex + 1, year.text))
            dialog.close()
    }

    ColumnLayout {
        width: parent.width
        spacing: 16
        OutlinedTextField {
            id: day
            objectName: "local-birth-day"
            Layout.fillWidth: true
            label: dialog.controller.localDayLabel()
            inputMethodHints: Qt.ImhDigitsOnly
            onAccepted: year.input.forceActiveFocus()
        }
        ComboBox {
            id: month
            objectName: "local-birth-month"
            Layout.fillWidth: true
            model: dialog.controller.localMonthNames()
            currentIndex: -1
            displayText: currentIndex < 0 ? dialog.controller.localMonthLabel() : currentText
            Accessible.name: dialog.controller.localMonthLabel()
        }
        OutlinedTextField {
            id: year
            objectName: "local-birth-year"
            Layout.fillWidth: true
            label: dialog.controller.localYearLabel()
            suffix: dialog.controller.localYearSuffix()
            inputMethodHints: Qt.ImhDigitsOnly
            onAccepted: dialog.confirm()
        }
        Label {
            id: failure
            objectName: "local-birth-error"
            Layout.fillWidth: true
            visible: text.length > 0
            text: dialog.controller.pickerError
            color: AppTheme.error
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        LiveRegion {
            target: failure
            text: dialog.controller.pickerError
        }
    }
    footer: DialogActions {
        KitButton {
            variant: "text"
            text: dialog.controller.cancelText
            onClicked: dialog.close()
        }
        KitButton {
            objectName: "local-birth-ok"
            variant: "text"
            text: dialog.controller.okText
            onClicked: dialog.confirm()
        }
    }
}
