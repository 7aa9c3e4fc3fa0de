// The settings tab: one scrolling column of cards, at most 760 wide and
// centred. Its first block is the profile card: the nickname and gender,
// stored with "Save Changes", and the two privacy switches, each stored the
// moment it flips. The feature entries and the sections below it open their
// own pages; the connection options and the connection health page are
// opened by whoever hosts the tab.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Settings
import Ulvoxen.SettingsTab

Page {
    id: page
    objectName: "settingsPage"
    property bool embedded: true
    property bool active: true
    signal connectionOptionsChosen()
    signal connectionHealthChosen()
    title: profile.titleText
    background: Rectangle { color: AppTheme.pageBackground }

    ProfileSectionController {
        id: profile
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            x: Math.max(0, (scroll.availableWidth - width) / 2)
            width: Math.min(scroll.availableWidth, 760)
            spacing: 8

            Card {
                objectName: "settingsProfileCard"
                Layout.fillWidth: true
                Layout.margins: 8
                padding: 0

                ExpansionTile {
                    id: section
                    objectName: "settingsProfile"
                    Layout.fillWidth: true
                    title: profile.titleText
                    subtitle: profile.nicknamePrompt
                    leadingIcon: "person"

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 8

                        SocialAvatar {
                            Layout.alignment: Qt.AlignHCenter
                            name: nickname.text
                            radiusSize: 50
                        }
                        OutlinedTextField {
                            id: nickname
                            objectName: "settingsNickname"
                            Layout.fillWidth: true
                            label: profile.nicknamePrompt
                            maximumLength: 40
                            errorText: profile.errorText
                            text: profile.nickname
                            onTextChanged: profile.nickname = text
                        }
                        ListTile {
                            objectName: "settingsBirthDate"
                            Layout.fillWidth: true
                            title: profile.birthDateText
                            subtitle: profile.birthDatePrivacyText
                            leadingIcon: "cake"
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            Repeater {
                                model: profile.genders
                                Chip {
                                    required property var modelData
                                    objectName: "settingsGender-" + (modelData.code.length > 0 ? modelData.code : "none")
                                    text: modelData.label
                                    selected: profile.gender === modelData.code
                                    onClicked: profile.gender = modelData.code
                                }
                            }
                        }
                        SwitchTile {
                            objectName: "settingsVisible"
                            Layout.fillWidth: true
                            title: profile.visibleText
                            switchedOn: profile.visibleOn
                            changeable: profile.visibleEnabled
                            onToggledTo: (value) => profile.setVisible(value)
                        }
                        SwitchTile {
                            objectName: "settingsShareGender"
                            Layout.fillWidth: true
                            title: profile.shareGenderText
                            switchedOn: profile.shareGender
                            onToggledTo: (value) => profile.setGenderShared(value)
                        }
                        KitButton {
                            objectName: "settingsSave"
                            Layout.alignment: Qt.AlignHCenter
                            text: profile.saveText
                            enabled: profile.canSave
                            busy: profile.saving
                            onClicked: { page.forceActiveFocus(); profile.save() }
                        }
                    }
                    ListTile {
                        objectName: "settings-my-contact-details"
                        visible: sectionsBlock.controller.shown.contactDetails === true
                        Layout.fillWidth: true
                        title: sectionsBlock.t.myContactDetails || ""
                        leadingIcon: "person_outline"
                        trailingWidth: KitLayout.trailingIcon
                        trailing: Icon {
                            name: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_left" : "chevron_right"
                            color: AppTheme.onSurfaceVariant
                        }
                        onClicked: sectionsBlock.controller.open("contactDetails")
                    }
                }
            }

            SettingsSections {
                id: sectionsBlock
                Layout.fillWidth: true
                active: page.active
                onConnectionOptionsChosen: page.connectionOptionsChosen()
                onConnectionHealthChosen: page.connectionHealthChosen()
            }

            Item { Layout.preferredHeight: 32 }
        }
    }
}
