// The age gate: the date of birth asked in the first run (and corrected from
// the settings), and its two dead ends, too young and storage unusable. The
// controller decides every text and state; this lays them out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

OnboardingColumn {
    id: page
    objectName: "ageGatePage"
    property bool correction: false
    property bool onboarding: false
    readonly property QtObject controller: gate
    signal closeRequested(bool toFirstPage)
    maximumWidth: 520
    title: gate.title
    Accessible.role: Accessible.Pane
    Accessible.name: gate.title

    AgeGateController {
        id: gate
        correction: page.correction
        onboarding: page.onboarding
        onCloseRequested: (toFirst) => page.closeRequested(toFirst)
    }

    header: TopBar {
        visible: gate.showTopBar
        title: gate.topBarTitle
    }

    OnboardingProgress {
        objectName: "ageGateProgress"
        Layout.fillWidth: true
        visible: gate.showProgress
        text: gate.progressText
    }
    Icon {
        Layout.alignment: Qt.AlignHCenter
        name: gate.icon
        size: 56
        color: AppTheme.primary
    }
    Label {
        objectName: "ageGateTitle"
        Layout.topMargin: 24
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: gate.title
        font.pixelSize: Math.round(24 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "ageGateBody"
        Layout.topMargin: 16
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: gate.body
        color: AppTheme.onSurfaceVariant
    }
    KitButton {
        objectName: "ageGateRetry"
        Layout.topMargin: 20
        Layout.fillWidth: true
        visible: gate.storageProblem
        enabled: !gate.busy
        busy: gate.busy
        text: gate.retryText
        onClicked: gate.retry()
    }
    ColumnLayout {
        objectName: "ageGateEntry"
        Layout.topMargin: 24
        Layout.fillWidth: true
        visible: !gate.closed
        spacing: 0

        SegmentedButton {
            objectName: "birth-date-calendar"
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            visible: gate.hasLocalCalendar
            enabled: !gate.busy
            model: [{label: gate.localCalendarLabel, tooltip: gate.localCalendarTooltip},
                    {label: gate.gregorianLabel, tooltip: gate.gregorianTooltip}]
            current: gate.useLocalCalendar ? 0 : 1
            onChosen: (index) => gate.useLocalCalendar = index === 0
        }
        KitButton {
            objectName: "birth-date-input"
            Layout.fillWidth: true
            Layout.minimumHeight: 56
            variant: "outlined"
            iconName: "calendar_today"
            topPadding: 16
            bottomPadding: 16
            text: gate.dateButtonText
            enabled: !gate.busy
            onClicked: {
                gate.clearPickerError()
                if (gate.localCalendarInUse())
                    localDialog.open()
                else
                    picker.open()
            }
        }
        Label {
            objectName: "ageGateError"
            Layout.topMargin: 12
            Layout.fillWidth: true
            visible: text.length > 0
            text: gate.errorText
            color: AppTheme.error
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "birth-date-continue"
            Layout.topMargin: 20
            Layout.fillWidth: true
            topPadding: 12
            bottomPadding: 12
            text: gate.continueText
            enabled: gate.continueEnabled
            busy: gate.busy
            onClicked: gate.submit()
        }
    }

    DatePickerDialog {
        id: picker
        title: gate.pickerTitle
        hint: gate.pickerHint
        errorText: gate.pickerError
        initialText: gate.pickerText
        cancelText: gate.cancelText
        okText: gate.okText
        onEdited: gate.clearPickerError()
        onSubmitted: (text) => { if (gate.chooseTyped(text)) picker.close() }
    }
    LocalBirthDateDialog {
        id: localDialog
        controller: gate
    }
}
