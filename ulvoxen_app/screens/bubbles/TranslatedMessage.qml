// A message's text with its translation: the original, the translated text
// with the language it came from, and one action line (Translate, the
// working note, Prepare languages, the switch between original and
// translation, or the failure with Retry). An SOS keeps its original above
// the translation. The controller decides everything shown.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

ColumnLayout {
    id: view
    objectName: "translatedMessage"
    required property var controller
    property string text
    property color color: AppTheme.onSurface
    readonly property bool translated: controller.mode === "translated"
    spacing: 4

    Text {
        objectName: "translationOriginal"
        Layout.fillWidth: true
        visible: !view.translated || view.controller.showOriginal
        text: view.text
        color: view.color
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        horizontalAlignment: view.controller.originalRightToLeft ? Text.AlignRight : Text.AlignLeft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        visible: view.translated && view.controller.showTranslation && view.controller.safety
        implicitHeight: 8
    }
    ColumnLayout {
        Layout.fillWidth: true
        visible: view.translated && view.controller.showTranslation
        spacing: 2
        Text {
            objectName: "translationResult"
            Layout.fillWidth: true
            text: view.controller.translation
            color: view.color
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            horizontalAlignment: view.controller.translationRightToLeft ? Text.AlignRight : Text.AlignLeft
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "translationSource"
            Layout.fillWidth: true
            text: view.controller.sourceLine
            color: view.color
            opacity: 0.8
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            Layout.fillWidth: true
            text: view.controller.possibleErrors
            color: view.color
            opacity: 0.8
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        id: working
        objectName: "translationWorking"
        visible: view.translated && view.controller.action === "working"
        text: view.controller.actionText
        color: view.color
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: working
        text: working.visible ? working.text : ""
    }
    Text {
        id: failure
        objectName: "translationFailed"
        Layout.fillWidth: true
        visible: view.translated && text.length > 0
        text: view.controller.failedText
        color: view.color
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: failure.visible ? failure.text : ""
    }
    KitButton {
        objectName: "translationAction"
        variant: "text"
        visible: view.controller.mode === "offer" || (view.translated && view.controller.action !== "working")
        Layout.minimumWidth: 48
        Layout.minimumHeight: 48
        text: view.controller.actionText
        onClicked: {
            if (!view.translated) view.controller.chooseSource()
            else if (view.controller.action === "prepare") view.controller.prepareLanguages()
            else if (view.controller.action === "toggle") view.controller.toggle()
            else view.controller.translate()
        }
    }
    // Hosts that give the view more height than it needs keep it at the top.
    Item {
        Layout.fillHeight: true
    }
}
