// The settings tab's entry rules: which entry shows for what the registry
// holds and the user's state, the choices a stored value selects, and the
// version line.
#include "ulvoxen_app/screens/settings_tab/settings_entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ulvox {
namespace {

// Checks the pure functions behind the settings tab with tables and no user interface. For the
// entries, a row fills a SettingsFacts and reads one member of what settingsEntries makes of it.
// The other tests map stored values to the position of a choice, with an empty optional when
// nothing matches, and turn package information into the version line. No state is shared between
// rows, so they can be reordered or extended freely.
TEST(SettingsEntriesTest, EachEntryFollowsWhatTheRegistryHoldsAndTheUsersState) {
    struct Case {
        const char* name;
        // Sets the facts that matter to the row and leaves the rest at their defaults. The rows
        // for missing services depend on those defaults meaning absent or not allowed.
        std::function<void(SettingsFacts&)> given;
        // Picks the one entry that the row is about, so a change to another entry doesn't fail it.
        std::function<bool(const SettingsEntries&)> entry;
        bool shown;
    };
    // Used mostly where the entry must stay hidden, to show that being allowed to communicate
    // doesn't replace a missing runtime or service.
    const auto communicating = [](SettingsFacts& f) { f.canCommunicate = true; };
    // Entries that need several facts have a row with all of them and rows with one missing or
    // contrary. The beacon needs participation and an eligible owner, so either one alone hides
    // it. The browser monitor needs communication and media indicators, and restricted contacts
    // hide it even when both are there.
    const Case cases[] = {
        {"translation without a runtime", [](SettingsFacts&) {}, [](const auto& e) { return e.translation; }, false},
        {"translation with a runtime", [](SettingsFacts& f) { f.translationRuntime = true; },
         [](const auto& e) { return e.translation; }, true},
        {"sociable tile with a runtime", [](SettingsFacts& f) { f.sociableRuntime = true; },
         [](const auto& e) { return e.sociable; }, true},
        {"social profile without a runtime", communicating, [](const auto& e) { return e.socialProfile; }, false},
        {"social profile with a runtime", [](SettingsFacts& f) { f.socialProfileRuntime = true; },
         [](const auto& e) { return e.socialProfile; }, true},
        {"app sharing while the user may communicate", communicating,
         [](const auto& e) { return e.appSharing; }, true},
        {"app sharing absent when the user may not communicate", [](SettingsFacts&) {},
         [](const auto& e) { return e.appSharing; }, false},
        {"notification permission with a dialog", [](SettingsFacts& f) { f.permissionDialog = true; },
         [](const auto& e) { return e.notificationPermission; }, true},
        {"notification permission without a dialog", [](SettingsFacts&) {},
         [](const auto& e) { return e.notificationPermission; }, false},
        {"application lock registered", [](SettingsFacts& f) { f.applicationLock = true; },
         [](const auto& e) { return e.applicationLock; }, true},
        {"erase with the runtime and the reset", [](SettingsFacts& f) { f.eraseServices = true; },
         [](const auto& e) { return e.emergencyErase; }, true},
        {"erase without them", [](SettingsFacts&) {}, [](const auto& e) { return e.emergencyErase; }, false},
        {"finding access without a runtime", communicating, [](const auto& e) { return e.findingAccess; }, false},
        {"beacon with participation and an adult owner",
         [](SettingsFacts& f) { f.beaconParticipation = true; f.beaconOwnerEligible = true; },
         [](const auto& e) { return e.beacon; }, true},
        {"beacon with participation and a minor", [](SettingsFacts& f) { f.beaconParticipation = true; },
         [](const auto& e) { return e.beacon; }, false},
        {"beacon for an adult without participation", [](SettingsFacts& f) { f.beaconOwnerEligible = true; },
         [](const auto& e) { return e.beacon; }, false},
        {"relay mode with its service where supported",
         [](SettingsFacts& f) { f.relayModeService = true; f.relaySupported = true; },
         [](const auto& e) { return e.relayMode; }, true},
        {"arrival check-ins with the sender and inbox", [](SettingsFacts& f) { f.arrivalCheckIns = true; },
         [](const auto& e) { return e.arrivalCheckIns; }, true},
        {"arrival check-ins without them", communicating, [](const auto& e) { return e.arrivalCheckIns; }, false},
        {"relay mode without support", [](SettingsFacts& f) { f.relayModeService = true; },
         [](const auto& e) { return e.relayMode; }, false},
        {"browser monitor while communicating with media indicators",
         [](SettingsFacts& f) { f.canCommunicate = true; f.localMediaIndicators = true; },
         [](const auto& e) { return e.browserMonitor; }, true},
        {"browser monitor with contacts restricted",
         [](SettingsFacts& f) { f.canCommunicate = true; f.localMediaIndicators = true; f.contactsRestricted = true; },
         [](const auto& e) { return e.browserMonitor; }, false},
        {"browser monitor when the user may not communicate", [](SettingsFacts& f) { f.localMediaIndicators = true; },
         [](const auto& e) { return e.browserMonitor; }, false},
        {"bitchat mode tile", [](SettingsFacts& f) { f.bitchatModeRuntime = true; },
         [](const auto& e) { return e.bitchatMode; }, true},
        {"bitchat people", [](SettingsFacts& f) { f.bitchatDiscoveryRuntime = true; },
         [](const auto& e) { return e.bitchatPeople; }, true},
        {"battery card", [](SettingsFacts& f) { f.batteryModeService = true; },
         [](const auto& e) { return e.batteryInfo; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a fact set by one row can't make the next one pass.
        SettingsFacts facts;
        c.given(facts);
        EXPECT_EQ(c.entry(settingsEntries(facts)), c.shown);
    }
}

TEST(SettingsEntriesTest, TheProfileTransferEntryByFlowMigrationModeAndCommunication) {
    // The four inputs are the conditions in the order the rules apply them: without the flow or
    // its availability the mode doesn't matter, and communication counts for the ordinary and
    // receiving modes but not for a moved profile.
    struct Case {
        bool flow;
        bool available;
        ProfileMigrationMode mode;
        bool canCommunicate;
        ProfileTransferEntry entry;
    };
    using M = ProfileMigrationMode;
    using E = ProfileTransferEntry;
    // The third row separates availability from the mode: a moved profile would resume, yet with
    // the migration unavailable the entry stays hidden. Ordinary and receiving profiles behave
    // alike, and lose the entry when the user may not communicate.
    const Case cases[] = {
        {false, true, M::ordinary, true, E::hidden},
        {true, false, M::ordinary, true, E::hidden},
        {true, false, M::moved, false, E::hidden},
        {true, true, M::ordinary, true, E::transfer},
        {true, true, M::ordinary, false, E::hidden},
        {true, true, M::receiving, true, E::transfer},
        {true, true, M::receiving, false, E::hidden},
        // A moved profile resumes even though it may not communicate.
        {true, true, M::moved, false, E::resume},
        {true, true, M::moved, true, E::resume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flow << c.available << static_cast<int>(c.mode) << c.canCommunicate);
        SettingsFacts facts;
        facts.migrationFlow = c.flow;
        facts.migrationAvailable = c.available;
        facts.migrationMode = c.mode;
        facts.canCommunicate = c.canCommunicate;
        EXPECT_EQ(settingsEntries(facts).transfer, c.entry);
    }
}

TEST(SettingsEntriesTest, AStoredValueOutsideTheChoicesSelectsNothing) {
    struct Cooldown {
        std::int64_t minutes;
        std::optional<int> index;
    };
    // The match is exact, with no rounding to the nearest choice: 5 minutes is index 1, while 7
    // selects nothing. Braces without a value make an empty optional, which is different from
    // index 0, the choice for one minute.
    for (const Cooldown& c : {Cooldown{1, 0}, Cooldown{5, 1}, Cooldown{15, 2}, Cooldown{60, 3}, Cooldown{0, {}},
                              Cooldown{7, {}}, Cooldown{-5, {}}, Cooldown{1440, {}}}) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(cooldownChoiceIndex(c.minutes), c.index);
    }
    struct Retention {
        const char* policy;
        std::optional<int> index;
    };
    // Policies are compared as text and not as numbers, so "010" doesn't match "10", and a capital
    // letter is enough to miss "unlimited".
    for (const Retention& r : {Retention{"10", 0}, Retention{"30", 1}, Retention{"50", 2}, Retention{"100", 3},
                               Retention{"unlimited", 4}, Retention{"20", {}}, Retention{"", {}},
                               Retention{"Unlimited", {}}, Retention{"010", {}}}) {
        SCOPED_TRACE(r.policy);
        EXPECT_EQ(retentionChoiceIndex(r.policy), r.index);
    }
}

TEST(SettingsEntriesTest, TheVersionLine) {
    struct Case {
        std::optional<PackageInfo> info;
        const char* text;
    };
    // A build number follows the version after a plus sign and is left out together with the sign
    // when it is empty. Without a version the line is the same placeholder as without any package
    // information, even if a build number is there.
    const Case cases[] = {
        {PackageInfo{QStringLiteral("Ulvoxen"), QStringLiteral("1.4.0"), QStringLiteral("27")}, "1.4.0+27"},
        {PackageInfo{QStringLiteral("Ulvoxen"), QStringLiteral("1.4.0"), QString()}, "1.4.0"},
        {std::nullopt, "\xE2\x80\x94"},
        {PackageInfo{QStringLiteral("Ulvoxen"), QString(), QStringLiteral("27")}, "\xE2\x80\x94"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settingsVersionText(c.info).toStdString(), c.text);
    }
    EXPECT_EQ(buildPackageInfo().name.toStdString(), "Ulvoxen");
    // The real version changes with each release, so the test asks just that the build supplied
    // one.
    EXPECT_FALSE(buildPackageInfo().version.isEmpty());
}

}  // namespace
}  // namespace ulvox
