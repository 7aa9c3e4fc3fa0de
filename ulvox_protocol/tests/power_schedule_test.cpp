/*
 * Checks the scanning and announcing plan that PowerSchedule derives from the foreground state,
 * connected peers, battery, charging and the powered relay flag. resolve is expected to turn the
 * percentage into a band, pick a mode from the band and the other inputs, and take scan window and
 * pause from the mode, the foreground state and the peers. Later tests cover what is built on a
 * resolved schedule: the relay form, the comparison of two scans and the interval for finding
 * announcements.
 */
#include "ulvox_protocol/power_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvox {
namespace {

using std::chrono::seconds;
using PowerMode = RuntimePowerMode;
using Band = BatteryBand;

// resolve takes two booleans side by side, which the compiler would let a caller swap. These names
// keep the calls readable.
constexpr bool kForeground = true;
constexpr bool kBackground = false;
constexpr bool kPeers = true;
constexpr bool kNoPeers = false;

// The cases sit on both sides of each limit: 10 is critical and 11 low, 20 is low and 21 normal. A
// percentage outside 0 to 100 counts as unknown, just like a missing one, and is not clamped to
// the nearest band.
TEST(PowerScheduleBand, FollowsTheBatteryPercentage) {
    const std::vector<std::pair<std::optional<int>, Band>> cases{
        {0, Band::critical}, {10, Band::critical}, {11, Band::low},
        {20, Band::low},     {21, Band::normal},   {100, Band::normal},
        {-1, Band::unknown}, {101, Band::unknown}, {std::nullopt, Band::unknown},
    };
    for (const auto& [percent, band] : cases) {
        EXPECT_EQ(PowerSchedule::resolve(kForeground, kPeers, {.batteryPercent = percent}).band(), band)
            << (percent ? std::to_string(*percent) : "none");
    }
}

// One row of the resolve table: the inputs and the mode, scan window and pause they must give. A
// continuous scan has zero for both window and pause.
struct ResolveCase {
    const char* rule;
    bool foreground;
    bool peersConnected;
    PowerScheduleInputs inputs;
    PowerMode mode;
    seconds window;
    seconds pause;
};

// The rows fix the order of the mode rules. A powered relay comes first and gives performance even
// in the background at 5 percent. Next, charging in the foreground gives performance whatever the
// band. After that the band decides: a critical battery means ultra-low power, in the background
// even while charging. The other bands give power saver in the background, while in the foreground
// low gives power saver and normal or unknown gives balanced.
TEST(PowerScheduleResolve, FollowsEveryRowOfTheModeAndScanTables) {
    // Peers change the scan only in some modes. In the background the pause is 29 seconds with
    // peers and 59 without, for power saver and ultra-low power alike. In the foreground those two
    // modes keep 2 of 30 and 1 of 30 seconds either way, and only balanced reacts to peers. Unset
    // inputs stand for an unknown battery or charging state.
    const std::vector<ResolveCase> cases{
        // Mode rules.
        {"powered relay in the background on a critical battery",
         kBackground,
         kNoPeers,
         {.batteryPercent = 5, .charging = false, .poweredRelay = true},
         PowerMode::performance,
         seconds(0),
         seconds(0)},
        {"powered relay in the foreground, battery unknown",
         kForeground,
         kPeers,
         {.poweredRelay = true},
         PowerMode::performance,
         seconds(0),
         seconds(0)},
        {"foreground and charging on a critical battery",
         kForeground,
         kNoPeers,
         {.batteryPercent = 5, .charging = true},
         PowerMode::performance,
         seconds(0),
         seconds(0)},
        {"foreground, not charging, critical",
         kForeground,
         kNoPeers,
         {.batteryPercent = 10, .charging = false},
         PowerMode::ultraLowPower,
         seconds(1),
         seconds(29)},
        {"foreground, charging unknown, low",
         kForeground,
         kNoPeers,
         {.batteryPercent = 15},
         PowerMode::powerSaver,
         seconds(2),
         seconds(28)},
        {"foreground, not charging, normal",
         kForeground,
         kPeers,
         {.batteryPercent = 80, .charging = false},
         PowerMode::balanced,
         seconds(5),
         seconds(40)},
        {"foreground, not charging, unknown", kForeground, kNoPeers, {}, PowerMode::balanced, seconds(6), seconds(2)},
        {"background and charging, critical",
         kBackground,
         kPeers,
         {.batteryPercent = 3, .charging = true},
         PowerMode::ultraLowPower,
         seconds(1),
         seconds(29)},
        {"background and charging, normal",
         kBackground,
         kNoPeers,
         {.batteryPercent = 90, .charging = true},
         PowerMode::powerSaver,
         seconds(1),
         seconds(59)},
        {"background, unknown battery", kBackground, kPeers, {}, PowerMode::powerSaver, seconds(1), seconds(29)},
        {"background, low battery",
         kBackground,
         kNoPeers,
         {.batteryPercent = 20, .charging = false},
         PowerMode::powerSaver,
         seconds(1),
         seconds(59)},
        // Scan rules not covered above.
        {"foreground power saver with peers",
         kForeground,
         kPeers,
         {.batteryPercent = 11},
         PowerMode::powerSaver,
         seconds(2),
         seconds(28)},
        {"foreground ultra-low power with peers",
         kForeground,
         kPeers,
         {.batteryPercent = 0},
         PowerMode::ultraLowPower,
         seconds(1),
         seconds(29)},
        {"background ultra-low power without peers",
         kBackground,
         kNoPeers,
         {.batteryPercent = 1},
         PowerMode::ultraLowPower,
         seconds(1),
         seconds(59)},
        {"performance while charging in the foreground with peers",
         kForeground,
         kPeers,
         {.batteryPercent = 50, .charging = true},
         PowerMode::performance,
         seconds(0),
         seconds(0)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.rule);
        const auto schedule = PowerSchedule::resolve(row.foreground, row.peersConnected, row.inputs);
        EXPECT_EQ(schedule.mode(), row.mode);
        EXPECT_EQ(schedule.scanWindow(), row.window);
        EXPECT_EQ(schedule.scanPause(), row.pause);

        // Scan power, continuity and announce interval follow the mode alone.
        switch (row.mode) {
            // Performance is the one mode that scans without a break, so the zero window and pause
            // in its rows must come with continuous set. Zeros without that flag would describe a
            // scan that never runs.
            case PowerMode::performance:
                EXPECT_EQ(schedule.scanPower(), BleScanPower::highPerformance);
                EXPECT_TRUE(schedule.continuous());
                EXPECT_EQ(schedule.announceInterval(), seconds(30));
                break;
            case PowerMode::balanced:
                EXPECT_EQ(schedule.scanPower(), BleScanPower::balanced);
                EXPECT_FALSE(schedule.continuous());
                EXPECT_EQ(schedule.announceInterval(), seconds(30));
                break;
            // The two saving modes differ in their scan window in the foreground, yet share the
            // low scan power and the 60-second announce interval, twice that of the other modes.
            case PowerMode::powerSaver:
            case PowerMode::ultraLowPower:
                EXPECT_EQ(schedule.scanPower(), BleScanPower::lowPower);
                EXPECT_FALSE(schedule.continuous());
                EXPECT_EQ(schedule.announceInterval(), seconds(60));
                break;
        }
    }
}

// Leaves out the inputs argument, which must act like an unknown battery and so resolve to
// balanced in the foreground. Alone the device listens 6 + 2 = 8 seconds per cycle, 75 percent of
// the time; with peers it is 5 + 40 = 45 seconds, about 11 percent.
TEST(PowerScheduleResolve, BalancedForegroundScansSixOfEightOrFiveOfFortyFiveSeconds) {
    const auto alone = PowerSchedule::resolve(kForeground, kNoPeers);
    EXPECT_EQ(alone.mode(), PowerMode::balanced);
    EXPECT_EQ(alone.scanWindow(), seconds(6));
    EXPECT_EQ(alone.scanWindow() + alone.scanPause(), seconds(8));
    const auto withPeers = PowerSchedule::resolve(kForeground, kPeers);
    EXPECT_EQ(withPeers.scanWindow(), seconds(5));
    EXPECT_EQ(withPeers.scanWindow() + withPeers.scanPause(), seconds(45));
}

TEST(PowerScheduleResolve, PoweredRelayIgnoresBatteryAndForeground) {
    for (const bool foreground : {true, false}) {
        for (const std::optional<int> percent :
             {std::optional<int>(), std::optional<int>(0), std::optional<int>(15), std::optional<int>(100)}) {
            const auto schedule =
                PowerSchedule::resolve(foreground, kNoPeers, {.batteryPercent = percent, .poweredRelay = true});
            EXPECT_EQ(schedule.mode(), PowerMode::performance);
            EXPECT_TRUE(schedule.continuous());
            // A schedule resolved for a powered relay is already in relay form, so converting it
            // again changes nothing. Equality covers the band too, which means the battery reading
            // still shows in the schedule although it does not affect the mode.
            EXPECT_EQ(schedule, schedule.asPoweredRelay());
        }
    }
}

// asPoweredRelay starts from a power saver schedule at 15 percent and replaces mode, scan power,
// window, pause, continuity and announce interval with the performance values. The band stays low,
// because it describes the battery and not the plan.
TEST(PowerScheduleRelay, KeepsTheBandAndScansContinuously) {
    const auto lowInBackground = PowerSchedule::resolve(kBackground, kNoPeers, {.batteryPercent = 15});
    const auto relay = lowInBackground.asPoweredRelay();
    EXPECT_EQ(relay, PowerSchedule(Band::low, PowerMode::performance, BleScanPower::highPerformance, seconds(0), seconds(0),
                                   true, seconds(30)));
    // The kept band has an effect here: the ordinary announce interval is 30 seconds, but on a low
    // battery finding announcements stay at 60.
    EXPECT_EQ(relay.findingAnnouncementInterval(), seconds(60));
}

// sameScanAs compares the scan power, the window, the pause and continuity, which are the values
// that shape the scan itself. It is weaker than equality: schedules that differ in band, mode or
// announce interval still count as the same scan.
TEST(PowerScheduleSameScan, IgnoresBandModeAndAnnounceInterval) {
    const PowerSchedule base(Band::normal, PowerMode::balanced, BleScanPower::balanced, seconds(6), seconds(2), false,
                             seconds(30));
    EXPECT_TRUE(base.sameScanAs(PowerSchedule(Band::critical, PowerMode::balanced, BleScanPower::balanced, seconds(6),
                                              seconds(2), false, seconds(30))));
    EXPECT_TRUE(base.sameScanAs(PowerSchedule(Band::normal, PowerMode::balanced, BleScanPower::balanced, seconds(6),
                                              seconds(2), false, seconds(60))));
    EXPECT_TRUE(base.sameScanAs(PowerSchedule(Band::low, PowerMode::powerSaver, BleScanPower::balanced, seconds(6),
                                              seconds(2), false, seconds(60))));

    // Each row changes a single compared field of base, so an assertion that fails points at the
    // one field the comparison missed.
    const std::vector<std::pair<const char*, PowerSchedule>> different{
        {"scan power",
         {Band::normal, PowerMode::balanced, BleScanPower::lowPower, seconds(6), seconds(2), false, seconds(30)}},
        {"window", {Band::normal, PowerMode::balanced, BleScanPower::balanced, seconds(5), seconds(2), false, seconds(30)}},
        {"pause", {Band::normal, PowerMode::balanced, BleScanPower::balanced, seconds(6), seconds(3), false, seconds(30)}},
        {"continuous",
         {Band::normal, PowerMode::balanced, BleScanPower::balanced, seconds(6), seconds(2), true, seconds(30)}},
    };
    for (const auto& [what, other] : different) {
        // The comparison is tried in both directions because it must be symmetric: which schedule
        // is the current one and which is the new one must not matter.
        EXPECT_FALSE(base.sameScanAs(other)) << what;
        EXPECT_FALSE(other.sameScanAs(base)) << what;
    }

    // Charging in the foreground on a critical and on a full battery: the
    // same scan, different bands.
    const auto critical = PowerSchedule::resolve(kForeground, kPeers, {.batteryPercent = 2, .charging = true});
    const auto full = PowerSchedule::resolve(kForeground, kPeers, {.batteryPercent = 100, .charging = true});
    EXPECT_TRUE(critical.sameScanAs(full));
    // Equality must still see the band. Otherwise the change from 2 to 100 percent would go
    // unnoticed, although it moves the finding interval from 60 to 30 seconds.
    EXPECT_NE(critical, full);
}

// Charging in the foreground gives performance in each case, so mode and announce interval stay
// fixed and the band alone moves the finding interval. Critical and low give 60 seconds, normal
// and unknown 30; a missing reading is not treated as a weak battery.
TEST(PowerScheduleFinding, AnnouncesSlowerOnALowBatteryEvenWhenCharging) {
    const std::vector<std::pair<std::optional<int>, seconds>> cases{
        {5, seconds(60)}, {15, seconds(60)}, {50, seconds(30)}, {std::nullopt, seconds(30)}};
    for (const auto& [percent, interval] : cases) {
        const auto schedule =
            PowerSchedule::resolve(kForeground, kPeers, {.batteryPercent = percent, .charging = true});
        EXPECT_EQ(schedule.mode(), PowerMode::performance);
        EXPECT_EQ(schedule.announceInterval(), seconds(30));
        // The -1 merely labels the case without a percentage in a failure message; it is not
        // passed to resolve.
        EXPECT_EQ(schedule.findingAnnouncementInterval(), interval) << (percent ? *percent : -1);
    }
}

}  // namespace
}  // namespace ulvox
