// The conversation's translation sheet: the "Always translate" switch while
// an automatic source is set (turning it off stops the automatic
// translation), the failure of the last save, and the languages to choose
// the automatic source from, or why there are none.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: sheet
    objectName: "conversationTranslationSheet"
    required property var controller
    spacing: 8

    SwitchTile {
        id: always
        objectName: "translationAlways"
        Layout.fillWidth: true
        visible: sheet.controller.showSwitch && !sheet.controller.showChoices
        title: sheet.controller.texts.always
        switchedOn: true
        changeable: !sheet.controller.saving
        onToggledTo: (value) => { if (!value) sheet.controller.save("") }
    }
    Text {
        id: failure
        objectName: "translationSaveFailed"
        Layout.fillWidth: true
        Layout.margins: 16
        visible: text.length > 0 && !sheet.controller.showChoices
        text: sheet.controller.errorText
        color: AppTheme.error
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: sheet.controller.errorText
    }
    ProgressRing {
        Layout.alignment: Qt.AlignHCenter
        visible: !sheet.controller.availabilityKnown
    }
    TranslationSourceChoices {
        Layout.fillWidth: true
        visible: sheet.controller.showChoices
        model: sheet.controller.choices
        texts: sheet.controller.texts
        tappable: !sheet.controller.saving
        onChosen: (tag) => sheet.controller.save(tag)
        SwitchTile {
            objectName: "translationAlwaysInList"
            Layout.fillWidth: true
            visible: sheet.controller.showSwitch
            title: sheet.controller.texts.always
            switchedOn: true
            changeable: !sheet.controller.saving
            onToggledTo: (value) => { if (!value) sheet.controller.save("") }
        }
        Text {
            Layout.fillWidth: true
            Layout.margins: 16
            visible: text.length > 0
            text: sheet.controller.errorText
            color: AppTheme.error
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        objectName: "translationUnavailable"
        Layout.fillWidth: true
        Layout.margins: 16
        visible: text.length > 0
        text: sheet.controller.unavailableText
        color: AppTheme.onSurfaceVariant
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Hosts that give the view more height than it needs keep it at the top.
    Item {
        Layout.fillHeight: true
    }
}
