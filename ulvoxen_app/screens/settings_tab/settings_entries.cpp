/*
 * Maps plain facts about services, user state and platform to the settings entries that show, and
 * stored values to positions in the choice lists. Nothing here reads a service or keeps state, so
 * the caller gathers the facts anew and calls again when one changes.
 */
#include "ulvoxen_app/screens/settings_tab/settings_entries.h"

#include <algorithm>
#include <iterator>

namespace ulvox {

SettingsEntries settingsEntries(const SettingsFacts& facts) {
    SettingsEntries entries;
    entries.translation = facts.translationRuntime;
    entries.sociable = facts.sociableRuntime;
    entries.socialProfile = facts.socialProfileRuntime;
    // Both the flow and its availability are needed, otherwise the entry keeps its default,
    // hidden. A moved profile gets resume even when canCommunicate is false; any other mode
    // without canCommunicate stays hidden.
    if (facts.migrationFlow && facts.migrationAvailable) {
        // A moved profile may resume its transfer even though it may no
        // longer communicate from this device.
        if (facts.migrationMode == ProfileMigrationMode::moved) {
            entries.transfer = ProfileTransferEntry::resume;
        } else if (facts.canCommunicate) {
            entries.transfer = ProfileTransferEntry::transfer;
        }
    }
    entries.appSharing = facts.canCommunicate;
    entries.notificationPermission = facts.permissionDialog;
    entries.applicationLock = facts.applicationLock;
    entries.emergencyErase = facts.eraseServices;
    entries.findingAccess = facts.findingAccess;
    entries.beacon = facts.beaconParticipation && facts.beaconOwnerEligible;
    entries.relayMode = facts.relayModeService && facts.relaySupported;
    entries.arrivalCheckIns = facts.arrivalCheckIns;
    entries.browserMonitor = facts.canCommunicate && !facts.contactsRestricted && facts.localMediaIndicators;
    entries.bitchatMode = facts.bitchatModeRuntime;
    entries.bitchatPeople = facts.bitchatDiscoveryRuntime;
    entries.batteryInfo = facts.batteryModeService;
    entries.contactDetails = facts.contactDetailsProfile;
    return entries;
}

// Matches exactly, without rounding to a neighbour: 15 gives index 2, 10 gives none.
std::optional<int> cooldownChoiceIndex(std::int64_t minutes) {
    const auto found = std::find(kCooldownChoices.begin(), kCooldownChoices.end(), minutes);
    if (found == kCooldownChoices.end()) return std::nullopt;
    return static_cast<int>(std::distance(kCooldownChoices.begin(), found));
}

// Compares text, not numbers: "50" gives index 2, "unlimited" gives 4, and "050" gives none.
std::optional<int> retentionChoiceIndex(const std::string& policy) {
    const auto found = std::find(kRetentionChoices.begin(), kRetentionChoices.end(), policy);
    if (found == kRetentionChoices.end()) return std::nullopt;
    return static_cast<int>(std::distance(kRetentionChoices.begin(), found));
}

// An empty version counts as no information, even with a build number. Version "1.2" with build
// "7" gives "1.2+7".
QString settingsVersionText(const std::optional<PackageInfo>& info) {
    if (!info || info->version.isEmpty()) return QStringLiteral("\u2014");
    if (info->buildNumber.isEmpty()) return info->version;
    return info->version + QLatin1Char('+') + info->buildNumber;
}

// QStringLiteral needs string literals, so the build must define all three macros with their
// quotes.
PackageInfo buildPackageInfo() {
    return {QStringLiteral(ULVOX_APP_NAME), QStringLiteral(ULVOX_APP_VERSION), QStringLiteral(ULVOX_BUILD_NUMBER)};
}

}  // namespace ulvox
