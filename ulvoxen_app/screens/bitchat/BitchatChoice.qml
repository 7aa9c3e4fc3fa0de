// The Bitchat mode choice in either of its forms: `information` true is the
// card above the conversation list (a reminder until the information is
// acknowledged, or while turning Bitchat off has not settled, or while the
// stored choice cannot be read); false is the settings tile with the switch
// and the nickname. It shows nothing without a current, eligible Bitchat
// mode runtime.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

Item {
    id: choice
    property alias information: choiceState.information
    property alias active: choiceState.active
    readonly property QtObject controller: choiceState
    readonly property string prefix: objectName.length > 0 ? objectName : (information ? "bitchatInformation" : "bitchatMode")

    implicitWidth: card.implicitWidth + 16
    implicitHeight: choiceState.shown ? card.implicitHeight + 16 : 0
    visible: choiceState.shown

    BitchatChoiceState { id: choiceState }

    Card {
        id: card
        visible: choiceState.shown
        x: 8
        y: 8
        width: choice.width - 16
        padding: 0
        spacing: 0

        // 1. Head.
        Label {
            objectName: choice.prefix + "-heading"
            visible: choiceState.information
            Layout.fillWidth: true
            Layout.margins: 16
            Layout.bottomMargin: 0
            text: choiceState.t.roomTitle || ""
            font.pixelSize: Math.round(20 * AppTheme.textScale)
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        SwitchTile {
            objectName: choice.prefix + "-switch"
            visible: !choiceState.information
            Layout.fillWidth: true
            title: choiceState.t.modeTitle || ""
            subtitle: choiceState.switchSubtitle
            switchedOn: choiceState.switchValue
            changeable: choiceState.interactive
            onToggledTo: (value) => choiceState.toggle(value)
        }

        // 2. The nickname, settings tile only.
        ListTile {
            objectName: choice.prefix + "-name"
            visible: !choiceState.information && choiceState.known && !choiceState.editing
            Layout.fillWidth: true
            title: choiceState.t.nameTitle || ""
            subtitle: choiceState.nameSubtitle
            leadingIcon: "person"
            enabled: choiceState.interactive
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon { name: "edit"; color: AppTheme.onSurfaceVariant }
            onClicked: {
                choiceState.editName()
                nameField.input.forceActiveFocus()
            }
        }
        ColumnLayout {
            visible: !choiceState.information && choiceState.known && choiceState.editing
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: choiceState.t.nameTitle || ""
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            OutlinedTextField {
                id: nameField
                objectName: choice.prefix + "-name-field"
                Layout.fillWidth: true
                accessibleName: choiceState.t.nameTitle || ""
                enabled: choiceState.interactive
                text: choiceState.nameText
                inputMethodHints: Qt.ImhNoPredictiveText
                onEdited: choiceState.nameText = text
                onAccepted: if (choiceState.interactive && choiceState.nameValid) choiceState.applyName()
            }
            Label {
                objectName: choice.prefix + "-name-hint"
                Layout.fillWidth: true
                text: choiceState.t.nameHint || ""
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            Label {
                id: nameErrorLabel
                objectName: choice.prefix + "-name-error"
                Layout.fillWidth: true
                visible: !choiceState.nameValid
                text: choiceState.nameError
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: nameErrorLabel
                text: nameErrorLabel.visible ? nameErrorLabel.text : ""
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                KitButton {
                    objectName: choice.prefix + "-name-cancel"
                    variant: "text"
                    text: choiceState.t.cancel || ""
                    enabled: choiceState.interactive
                    onClicked: choiceState.cancelName()
                }
                KitButton {
                    objectName: choice.prefix + "-name-apply"
                    text: choiceState.t.apply || ""
                    enabled: choiceState.interactive && choiceState.nameValid
                    onClicked: choiceState.applyName()
                }
            }
        }

        ColumnLayout {
            // Nothing of it may show (the settings tile at rest): then it
            // takes no room either.
            visible: choiceState.noticesShown || choiceState.busy || choiceState.failed || choiceState.answersShown
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 8

            // 3. What the mode means, information card only. Fixed labels
            // that only hide: the card relays itself out while a choice is
            // saved, and items made and destroyed by a model meanwhile
            // would leave the layout holding destroyed items.
            Label {
                objectName: choice.prefix + "-notice-0"
                visible: choiceState.noticesShown
                Layout.fillWidth: true
                text: choiceState.t.external || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
            }
            Label {
                objectName: choice.prefix + "-notice-1"
                visible: choiceState.noticesShown
                Layout.fillWidth: true
                text: choiceState.visibilityText
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
            }
            Label {
                objectName: choice.prefix + "-notice-2"
                visible: choiceState.noticesShown
                Layout.fillWidth: true
                text: choiceState.t.textNotice || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
            }
            // 4. Busy.
            ProgressBar {
                objectName: choice.prefix + "-busy"
                Layout.fillWidth: true
                visible: choiceState.busy
                indeterminate: true
                Accessible.name: choiceState.t.modeTitle || ""
            }
            Label {
                id: savingLabel
                objectName: choice.prefix + "-saving"
                Layout.fillWidth: true
                visible: choiceState.savingShown
                text: choiceState.t.saving || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: savingLabel
                text: choiceState.savingShown ? savingLabel.text : ""
            }
            // 5 and 6. Failed, with Retry.
            Label {
                id: failureLabel
                objectName: choice.prefix + "-failure"
                Layout.fillWidth: true
                visible: text.length > 0
                text: choiceState.failureText
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: failureLabel
                text: failureLabel.text
            }
            KitButton {
                objectName: choice.prefix + "-retry"
                visible: choiceState.retryShown
                variant: "text"
                text: choiceState.t.retry || ""
                enabled: choiceState.retryEnabled
                onClicked: choiceState.retry()
            }
            // 7. The answers of the information card.
            RowLayout {
                visible: choiceState.answersShown
                Layout.fillWidth: true
                spacing: 8
                KitButton {
                    objectName: choice.prefix + "-okay"
                    text: choiceState.t.okay || ""
                    enabled: choiceState.interactive
                    onClicked: choiceState.acknowledge()
                }
                KitButton {
                    objectName: choice.prefix + "-disable"
                    variant: "text"
                    text: choiceState.t.disable || ""
                    enabled: choiceState.interactive
                    onClicked: choiceState.turnOff()
                }
            }
        }
        // 8. Learn more.
        ExpansionTile {
            objectName: choice.prefix + "-learn-more"
            Layout.fillWidth: true
            title: choiceState.t.learnMore || ""

            Label {
                objectName: choice.prefix + "-learn-external"
                visible: !choiceState.information
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: choiceState.t.external || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: choice.prefix + "-learn-visibility"
                visible: choiceState.learnVisibilityShown
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: choiceState.visibilityText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: choice.prefix + "-learn-details"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                text: choiceState.t.details || ""
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
