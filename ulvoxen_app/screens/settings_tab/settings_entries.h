// The rules of the settings tab's blocks below the profile card: which entry
// shows for what the registry holds and for the user's state, the choices of
// the two stored message settings, and the version line of the about
// section. Pure functions, so each rule is a table of cases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "ulvoxen_app/contact_book/ports/home_ports.h"

namespace ulvox {

// What the page knows when it decides its entries.
struct SettingsFacts {
    // Services the registry holds.
    bool translationRuntime = false;
    bool sociableRuntime = false;
    bool socialProfileRuntime = false;
    bool migrationFlow = false;
    bool applicationLock = false;
    // ApplicationRuntime and LocalDataReset, both.
    bool eraseServices = false;
    bool beaconParticipation = false;
    bool relayModeService = false;
    // The arrival sender and inbox, behind the check-ins page.
    bool arrivalCheckIns = false;
    bool localMediaIndicators = false;
    bool bitchatModeRuntime = false;
    bool bitchatDiscoveryRuntime = false;
    bool batteryModeService = false;
    bool contactDetailsProfile = false;
    // The user's state.
    bool migrationAvailable = false;
    ProfileMigrationMode migrationMode = ProfileMigrationMode::ordinary;
    bool canCommunicate = false;
    bool beaconOwnerEligible = false;
    bool contactsRestricted = false;
    // The platform: a notification permission dialog exists; relay mode is
    // supported (the discovery host says so, or the system is Linux or
    // Windows); the finding access entry is available.
    bool permissionDialog = false;
    bool relaySupported = false;
    bool findingAccess = false;
};

enum class ProfileTransferEntry { hidden, transfer, resume };

struct SettingsEntries {
    bool translation = false;
    bool sociable = false;
    bool socialProfile = false;
    ProfileTransferEntry transfer = ProfileTransferEntry::hidden;
    bool appSharing = false;
    bool notificationPermission = false;
    bool applicationLock = false;
    bool emergencyErase = false;
    bool findingAccess = false;
    bool beacon = false;
    bool relayMode = false;
    bool arrivalCheckIns = false;
    bool browserMonitor = false;
    bool bitchatMode = false;
    bool bitchatPeople = false;
    bool batteryInfo = false;
    bool contactDetails = false;
};

SettingsEntries settingsEntries(const SettingsFacts& facts);

// The notification cool-down choices in minutes, and the message retention
// choices, in their order on screen.
inline constexpr std::array<std::int64_t, 4> kCooldownChoices{1, 5, 15, 60};
inline constexpr std::array<std::string_view, 5> kRetentionChoices{"10", "30", "50", "100", "unlimited"};

// The choice that shows a stored value, or none when the value is none of
// them: the field then selects nothing and the stored value stays until the
// user picks one.
std::optional<int> cooldownChoiceIndex(std::int64_t minutes);
std::optional<int> retentionChoiceIndex(const std::string& policy);

// The platform's name, version and build number of the application.
struct PackageInfo {
    QString name;
    QString version;
    QString buildNumber;
};

// "version+build", the version alone without a build number, and an em dash
// without package information.
QString settingsVersionText(const std::optional<PackageInfo>& info);
// The one this build carries.
PackageInfo buildPackageInfo();

}  // namespace ulvox
