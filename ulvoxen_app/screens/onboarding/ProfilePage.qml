// The first run's profile form ("Create Profile", step 3 of 4): the nickname,
// cleaned while typed, and the optional profile. While the user may not
// communicate, the age gate stands in its place. `completed` tells the flow
// once the profile was saved.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

Item {
    id: page
    objectName: "profilePage"
    property bool transferShown: false
    readonly property QtObject controller: form
    signal completed()
    signal transferRequested()

    ProfileFormController {
        id: form
        transferShown: page.transferShown
        onCompleted: {
            page.forceActiveFocus()
            page.completed()
        }
        onTransferRequested: page.transferRequested()
    }

    Loader {
        anchors.fill: parent
        active: !form.canCommunicate
        sourceComponent: AgeGatePage {}
    }

    OnboardingColumn {
        anchors.fill: parent
        visible: form.canCommunicate
        title: form.title
        Accessible.role: Accessible.Pane
        Accessible.name: form.title

        header: TopBar {
            title: form.title
        }

        Card {
            Layout.fillWidth: true
            spacing: 0
            padding: 20

            OnboardingProgress {
                Layout.fillWidth: true
                text: form.progressText
            }
            Label {
                objectName: "protectedTitle"
                Layout.fillWidth: true
                visible: form.restricted
                text: form.protectedTitle
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(18 * AppTheme.textScale)
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "protectedBody"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 16
                visible: form.restricted
                text: form.protectedBody
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "nicknamePrompt"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                text: form.nicknamePrompt
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            OutlinedTextField {
                id: nickname
                objectName: "nicknameField"
                Layout.fillWidth: true
                // The prompt stands above the field: the field only names
                // itself with it, so "Your nickname" is shown once.
                accessibleName: form.nicknamePrompt
                leadingIcon: "person"
                maximumLength: 40
                helperText: form.adjustedText
                errorText: form.errorText
                text: form.nickname
                onEdited: (before) => {
                    const result = form.edit(before, input.text, input.cursorPosition, input.preeditText.length > 0)
                    if (result.text !== input.text) {
                        input.text = result.text
                        input.cursorPosition = result.cursor
                    }
                }
                onAccepted: form.save()
            }
            ExpansionTile {
                objectName: "profileOptional"
                Layout.fillWidth: true
                Layout.topMargin: 8
                title: form.optionalTitle

                Label {
                    Layout.fillWidth: true
                    text: form.genderPrompt
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: form.genders
                        Chip {
                            required property var modelData
                            objectName: "gender-" + (modelData.code.length > 0 ? modelData.code : "none")
                            text: modelData.label
                            selected: form.gender === modelData.code
                            onClicked: form.setGender(modelData.code)
                        }
                    }
                }
                SwitchTile {
                    objectName: "profileVisible"
                    Layout.fillWidth: true
                    title: form.visibleText
                    switchedOn: form.visibleOn
                    changeable: form.visibleEnabled
                    onToggledTo: (value) => form.setVisible(value)
                }
                SwitchTile {
                    objectName: "profileShareGender"
                    Layout.fillWidth: true
                    title: form.shareGenderText
                    switchedOn: form.shareGender
                    onToggledTo: (value) => form.setShareGender(value)
                }
            }
            KitButton {
                objectName: "profileContinue"
                Layout.fillWidth: true
                Layout.topMargin: 16
                text: form.continueText
                enabled: form.continueEnabled
                onClicked: form.save()
            }
            KitButton {
                objectName: "profileTransfer"
                Layout.fillWidth: true
                visible: form.transferShown
                variant: "text"
                text: form.transferText
                enabled: !form.saving
                onClicked: form.transfer()
            }
            ProgressBar {
                objectName: "profileSaving"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: form.saving
                indeterminate: true
                Accessible.ignored: true
            }
            Label {
                id: failure
                objectName: "profileSaveFailed"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: form.saveFailed
                text: form.saveFailedText
                color: AppTheme.error
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: failure
                text: form.saveFailedText
            }
            Label {
                objectName: "profileInstructions"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: text.length > 0
                text: form.instructionsText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
