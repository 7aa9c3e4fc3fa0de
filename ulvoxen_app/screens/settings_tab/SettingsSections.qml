// The settings tab below the profile card: the feature entries, the
// sections "Notifications and permissions", "Contacts and safety",
// "Advanced" and "About", and the device mode cards between them. The
// controller decides what shows and opens what each entry leads to; the
// connection options and the connection health page are opened by whoever
// hosts the tab.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Bitchat
import Ulvoxen.Kit
import Ulvoxen.Lock
import Ulvoxen.Onboarding
import Ulvoxen.Settings
import Ulvoxen.SettingsTab

ColumnLayout {
    id: sections
    objectName: "settingsSections"
    property bool active: true
    readonly property QtObject controller: settings
    readonly property var t: settings.texts
    readonly property var shown: settings.shown
    signal connectionOptionsChosen()
    signal connectionHealthChosen()
    spacing: 8

    SettingsSectionsController {
        id: settings
        active: sections.active
    }

    readonly property bool rightToLeft: Qt.application.layoutDirection === Qt.RightToLeft
    component Chevron: Icon {
        name: sections.rightToLeft ? "chevron_left" : "chevron_right"
        color: AppTheme.onSurfaceVariant
    }
    component GreenCheck: Icon {
        name: "check"
        color: AppPalette.success
    }
    // A row whose icon, title and forward arrow take one accent colour.
    component ActionTile: ListTile {
        id: action
        property bool destructive: false
        readonly property color accent: destructive ? AppTheme.error : AppTheme.primary
        Layout.fillWidth: true
        iconColor: accent
        titleColor: accent
        trailingWidth: KitLayout.trailingIcon
        trailing: Icon { name: sections.rightToLeft ? "arrow_back" : "arrow_forward"; color: action.accent }
    }
    component EntryTile: ListTile {
        Layout.fillWidth: true
        trailingWidth: KitLayout.trailingIcon
        trailing: Chevron {}
    }
    component SectionCard: Card {
        property alias title: expansion.title
        property alias icon: expansion.leadingIcon
        property alias expanded: expansion.expanded
        property alias key: expansion.objectName
        default property alias entries: expansion.content
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0
        ExpansionTile {
            id: expansion
            Layout.fillWidth: true
        }
    }
    component ChoiceField: ColumnLayout {
        id: field
        property string label
        property var labels: []
        property int current: -1
        signal chosen(int index)
        Layout.fillWidth: true
        Layout.margins: 16
        spacing: 4
        Label {
            text: field.label
            color: AppTheme.onSurfaceVariant
            font.pixelSize: Math.round(12 * AppTheme.textScale)
            Accessible.ignored: true
        }
        ComboBox {
            id: box
            objectName: field.objectName + "-box"
            Layout.fillWidth: true
            Layout.minimumHeight: 48
            model: field.labels
            // Nothing selected for a stored value that is none of the
            // choices; it stays stored until one is picked.
            currentIndex: field.current
            displayText: field.current < 0 ? "" : currentText
            // A new model selects its first row: the field shows the stored
            // choice again.
            onModelChanged: currentIndex = Qt.binding(() => field.current)
            Component.onCompleted: currentIndex = Qt.binding(() => field.current)
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            Accessible.name: field.label
            onActivated: (index) => {
                // The field keeps showing what is stored.
                currentIndex = Qt.binding(() => field.current)
                field.chosen(index)
            }
        }
    }

    // Blocks 2 to 8: the feature entries.
    Card {
        objectName: "settingsFeatureCard"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0

        EntryTile {
            objectName: "settings-offline-translation"
            visible: sections.shown.translation === true
            title: sections.t.offlineTranslation || ""
            leadingIcon: "translate"
            onClicked: settings.open("translation")
        }
        SociableModeTile {
            objectName: "settings-sociable-tile"
            visible: sections.shown.sociable === true
            Layout.fillWidth: true
            active: sections.active
        }
        EntryTile {
            objectName: "social-profile-settings-entry"
            visible: sections.shown.socialProfile === true
            title: sections.t.socialProfileTitle || ""
            subtitle: sections.t.profileOptional || ""
            leadingIcon: "person"
            onClicked: settings.open("socialProfile")
        }
        EntryTile {
            objectName: "profile-transfer-entry"
            visible: sections.shown.transfer === true
            title: settings.transferText
            leadingIcon: "phone_android"
            tappable: settings.transferTappable
            onClicked: settings.open("transfer")
        }
        AppearanceTile {
            Layout.fillWidth: true
        }
        EntryTile {
            objectName: "app-sharing-settings-entry"
            visible: sections.shown.appSharing === true
            enabled: settings.appSharingEnabled
            title: sections.t.appInviteTitle || ""
            leadingIcon: "qr_code"
            onClicked: settings.open("appSharing")
        }
        EntryTile {
            objectName: "settings-self-test"
            title: sections.t.selfTestTitle || ""
            leadingIcon: "verified_user"
            onClicked: settings.open("selfTest")
        }
    }

    // Block 9.
    SectionCard {
        objectName: "settingsPermissionsCard"
        key: "settingsPermissions"
        title: sections.t.settingsPermissions || ""
        icon: "notifications"
        expanded: true

        ActionTile {
            objectName: "settingsConnectionOptions"
            title: sections.t.connectionOptions || ""
            subtitle: sections.t.connectionOfflineReady || ""
            leadingIcon: "wifi_tethering"
            onClicked: { sections.forceActiveFocus(); sections.connectionOptionsChosen() }
        }
        ListTile {
            objectName: "settings-notification-permission"
            visible: sections.shown.notificationPermission === true
            Layout.fillWidth: true
            title: sections.t.notifications || ""
            subtitle: settings.notificationsGranted ? (sections.t.granted || "") : (sections.t.optional_for_alerts || "")
            leadingIcon: "notifications"
            iconColor: settings.notificationsGranted ? AppPalette.success : AppTheme.onSurfaceVariant
            tappable: !settings.notificationsGranted
            trailingWidth: settings.notificationsGranted ? KitLayout.trailingIcon : KitLayout.trailingControl
            trailing: settings.notificationsGranted ? grantedMark : grantButton
            onClicked: settings.grantNotifications()
            GreenCheck { id: grantedMark; visible: settings.notificationsGranted }
            KitButton {
                id: grantButton
                objectName: "settings-notification-grant"
                visible: !settings.notificationsGranted
                variant: "text"
                text: sections.t.grant || ""
                onClicked: settings.grantNotifications()
            }
        }
        ChoiceField {
            objectName: "settings-notification-cooldown"
            label: sections.t.notification_cooldown || ""
            labels: settings.cooldownLabels
            current: settings.cooldownIndex
            onChosen: (index) => settings.chooseCooldown(index)
        }
    }

    // Block 10.
    SectionCard {
        objectName: "settingsContactsCard"
        key: "settingsContacts"
        title: sections.t.settingsContactsSecurity || ""
        icon: "shield"

        Loader {
            active: settings.lockSetting !== null
            visible: active
            Layout.fillWidth: true
            Layout.margins: 16
            sourceComponent: LockSetting {
                controller: settings.lockSetting
            }
        }
        SwitchTile {
            objectName: "settings-in-person-only"
            Layout.fillWidth: true
            title: sections.t.inPersonContactsOnly || ""
            subtitle: sections.t.inPersonContactsOnlyHint || ""
            switchedOn: settings.restricted
            changeable: settings.restrictionChangeable
            onToggledTo: (value) => settings.setRestricted(value)
        }
        ActionTile {
            objectName: "settings-clear-history"
            destructive: true
            title: sections.t.clear_message_history || ""
            subtitle: sections.t.delete_all_messages || ""
            leadingIcon: "delete_forever"
            onClicked: settings.showClearHistory()
        }
        ListTile {
            objectName: "settings-emergency-erase"
            visible: sections.shown.erase === true
            Layout.fillWidth: true
            title: sections.t.emergencyEraseTitle || ""
            leadingIcon: "warning"
            iconColor: AppTheme.error
            titleColor: AppTheme.error
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon { name: sections.rightToLeft ? "arrow_back" : "arrow_forward"; color: AppTheme.onSurfaceVariant }
            onClicked: settings.open("erase")
        }
        ActionTile {
            objectName: "settings-blocked-users"
            destructive: true
            title: sections.t.blocked_users_title || ""
            subtitle: sections.t.manage_blocked_devices || ""
            leadingIcon: "block"
            onClicked: settings.open("blocked")
        }
        ActionTile {
            objectName: "settings-trusted-contacts"
            title: sections.t.conversationListTitle || ""
            subtitle: sections.t.recognitionSetting || ""
            leadingIcon: "verified_user"
            onClicked: settings.open("trusted")
        }
        FindingFeatureBuilder {
            Layout.fillWidth: true
            visible: item !== null && item.visible
            Layout.preferredHeight: visible ? implicitHeight : 0
            content: Component {
                ActionTile {
                    objectName: "finding-access-entry"
                    visible: sections.shown.findingAccess === true
                    title: sections.t.findingAccessTitle || ""
                    subtitle: sections.t.findingAccessHint || ""
                    leadingIcon: "radar"
                    onClicked: settings.open("findingAccess")
                }
            }
        }
        EntryTile {
            objectName: "beacon-setup-entry"
            visible: sections.shown.beacon === true
            title: sections.t.beaconMode || ""
            leadingIcon: "router"
            onClicked: settings.open("beacon")
        }
        ChoiceField {
            objectName: "settings-message-retention"
            label: sections.t.message_retention || ""
            labels: settings.retentionLabels
            current: settings.retentionIndex
            onChosen: (index) => settings.chooseRetention(index)
        }
        EntryTile {
            objectName: "private-internet-settings-entry"
            title: sections.t.privateInternetTitle || ""
            leadingIcon: "public"
            onClicked: settings.open("privateInternet")
        }
        ActionTile {
            objectName: "settings-community"
            title: sections.t.communityTitle || ""
            subtitle: sections.t.communitySettingsHint || ""
            leadingIcon: "groups"
            onClicked: settings.open("community")
        }
        ListTile {
            objectName: "settings-encryption-info"
            Layout.fillWidth: true
            tappable: false
            title: sections.t.message_encryption || ""
            subtitle: sections.t.encryption_enabled || ""
            leadingIcon: "lock"
            trailingWidth: KitLayout.trailingIcon
            trailing: GreenCheck {}
        }
        ListTile {
            objectName: "settings-storage-info"
            Layout.fillWidth: true
            tappable: false
            title: sections.t.data_storage || ""
            subtitle: sections.t.local_database || ""
            leadingIcon: "storage"
            trailingWidth: KitLayout.trailingIcon
            trailing: GreenCheck {}
        }
    }

    // Blocks 11 to 14: the device mode cards.
    Card {
        objectName: "settings-relay-mode-card"
        visible: sections.shown.relayMode === true
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0
        ListTile {
            objectName: "settings-relay-mode"
            Layout.fillWidth: true
            title: sections.t.relayModeTitle || ""
            subtitle: sections.t.relayModeHint || ""
            leadingIcon: "hub"
            onClicked: settings.open("relayMode")
        }
    }
    Card {
        objectName: "settings-arrival-card"
        visible: sections.shown.arrivalCheckIns === true
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0
        ListTile {
            objectName: "settings-arrival"
            Layout.fillWidth: true
            title: sections.t.arrivalTitle || ""
            subtitle: sections.t.arrivalStepChoose || ""
            leadingIcon: "timer"
            onClicked: settings.open("arrivalCheckIns")
        }
    }
    Card {
        objectName: "settings-browser-monitor-card"
        visible: sections.shown.browserMonitor === true
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0
        ListTile {
            objectName: "settings-browser-monitor"
            Layout.fillWidth: true
            title: sections.t.babyMonitorBrowserTitle || ""
            subtitle: sections.t.babyMonitorBrowserHint || ""
            leadingIcon: "videocam"
            onClicked: settings.open("browserMonitor")
        }
    }
    // Block 13: the Bitchat mode tile, with the switch and the nickname.
    Loader {
        objectName: "settings-bitchat-mode"
        active: sections.shown.bitchatMode === true
        visible: active && item !== null && item.implicitHeight > 0
        Layout.fillWidth: true
        sourceComponent: BitchatModeTile {
            objectName: "bitchatMode"
            active: sections.active
        }
    }

    // Block 14: the Bitchat people view. Here it lists nobody; it shows only
    // a failed discovery with its retry.
    Loader {
        objectName: "settings-bitchat-people"
        active: sections.shown.bitchatPeople === true
        visible: active && item !== null && item.visible
        Layout.fillWidth: true
        sourceComponent: BitchatPeople {
            active: sections.active
            listPeople: false
            query: ""
        }
    }

    // Block 15.
    SectionCard {
        objectName: "settingsAdvancedCard"
        key: "settingsAdvanced"
        title: sections.t.settingsAdvanced || ""
        icon: "settings"

        SectionCard {
            objectName: "settingsStatisticsCard"
            key: "settingsStatistics"
            title: sections.t.statistics || ""
            icon: "bar_chart"
            AppStatistics {
                Layout.fillWidth: true
                Layout.margins: 16
            }
        }

        ListTile {
            objectName: "settingsConnectionHealth"
            Layout.fillWidth: true
            title: sections.t.diagnosticsTitle || ""
            subtitle: sections.t.fieldTestTitle || ""
            leadingIcon: "health_and_safety"
            onClicked: sections.connectionHealthChosen()
        }
        BatteryAutomaticInfo {
            visible: sections.shown.batteryInfo === true
            Layout.fillWidth: true
            Layout.margins: 16
        }
    }

    // Block 16.
    Card {
        objectName: "settingsGuideCard"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        padding: 0
        EntryTile {
            objectName: "settings-survival-guide"
            title: sections.t.guideTitle || ""
            leadingIcon: "menu_book"
            onClicked: settings.open("guide")
        }
    }

    // Block 17.
    SectionCard {
        objectName: "settingsAboutCard"
        key: "settingsAbout"
        title: sections.t.about || ""
        icon: "info_outline"

        ListTile {
            objectName: "settings-outdoor-use"
            Layout.fillWidth: true
            title: sections.t.outdoorSafetyTitle || ""
            subtitle: sections.t.outdoorSafetySummary || ""
            leadingIcon: "landscape"
            onClicked: settings.open("outdoor")
        }
        ListTile {
            objectName: "settings-version"
            Layout.fillWidth: true
            tappable: false
            title: sections.t.version || ""
            subtitle: settings.versionText
            leadingIcon: "info"
        }
        ListTile {
            objectName: "settings-privacy-policy"
            Layout.fillWidth: true
            title: sections.t.privacy_policy || ""
            subtitle: sections.t.view_privacy_policy || ""
            leadingIcon: "privacy_tip"
            onClicked: settings.showPrivacyPolicy()
        }
        ListTile {
            objectName: "settings-legal-documents"
            Layout.fillWidth: true
            title: sections.t.legalDocumentsTitle || ""
            subtitle: sections.t.communityDetailsTitle || ""
            leadingIcon: "gavel"
            onClicked: settings.open("legal")
        }
        ListTile {
            objectName: "settings-software-licenses"
            Layout.fillWidth: true
            title: sections.t.softwareLicenses || ""
            subtitle: sections.t.softwareLicensesSummary || ""
            leadingIcon: "description"
            onClicked: settings.open("licenses")
        }
    }
}
