/*
 * Derives a Bluetooth schedule through a chain of pure functions: battery percentage to band, then
 * band, relay role, foreground and charging to mode, then mode to scan power, scan cycle and
 * announce interval. The order matters, as the later steps read the results of the earlier ones.
 * Nothing is stored between calls, so equal inputs give equal schedules.
 */
#include "ulvox_protocol/power_schedule.h"

namespace ulvox {

namespace {

using std::chrono::seconds;

constexpr int kCriticalPercent = 10;
constexpr int kLowPercent = 20;
constexpr seconds kFastAnnounce{30};
constexpr seconds kSlowAnnounce{60};

// Both limits belong to the lower band: 10 is critical, 11 and 20 are low, 21 is normal. A missing
// reading, or one such as 101, is unknown, which the later steps treat like normal.
BatteryBand bandOf(std::optional<int> percent) {
    if (!percent || *percent < 0 || *percent > 100) return BatteryBand::unknown;
    if (*percent <= kCriticalPercent) return BatteryBand::critical;
    if (*percent <= kLowPercent) return BatteryBand::low;
    return BatteryBand::normal;
}

// The relay role wins over everything, even a critical battery. At 5 percent, a charging device
// that is no relay gets performance on screen but ultraLowPower in the background.
RuntimePowerMode modeOf(bool poweredRelay, bool foreground, bool charging, BatteryBand band) {
    if (poweredRelay) return RuntimePowerMode::performance;
    if (foreground) {
        if (charging) return RuntimePowerMode::performance;
        if (band == BatteryBand::critical) return RuntimePowerMode::ultraLowPower;
        if (band == BatteryBand::low) return RuntimePowerMode::powerSaver;
        return RuntimePowerMode::balanced;
    }
    // In the background charging changes nothing.
    return band == BatteryBand::critical ? RuntimePowerMode::ultraLowPower : RuntimePowerMode::powerSaver;
}

struct ScanCycle {
    seconds window;
    seconds pause;
};

ScanCycle scanCycleOf(RuntimePowerMode mode, bool foreground, bool peersConnected) {
    if (mode == RuntimePowerMode::performance) return {seconds(0), seconds(0)};
    if (foreground) {
        switch (mode) {
            case RuntimePowerMode::balanced:
                // Without a peer the radio scans 6 of every 8 seconds; once one is connected, only
                // 5 of every 45.
                return peersConnected ? ScanCycle{seconds(5), seconds(40)} : ScanCycle{seconds(6), seconds(2)};
            case RuntimePowerMode::powerSaver: return {seconds(2), seconds(28)};
            case RuntimePowerMode::ultraLowPower: return {seconds(1), seconds(29)};
            // Performance has already returned above; the case keeps the switch complete over the
            // enumeration.
            case RuntimePowerMode::performance: break;
        }
    }
    // In the background the effect of peers is reversed: 1 second in 30 with peers, 1 in 60
    // without.
    return peersConnected ? ScanCycle{seconds(1), seconds(29)} : ScanCycle{seconds(1), seconds(59)};
}

BleScanPower scanPowerOf(RuntimePowerMode mode) {
    switch (mode) {
        case RuntimePowerMode::performance: return BleScanPower::highPerformance;
        case RuntimePowerMode::balanced: return BleScanPower::balanced;
        case RuntimePowerMode::powerSaver:
        case RuntimePowerMode::ultraLowPower: return BleScanPower::lowPower;
    }
    return BleScanPower::lowPower;
}

bool savesPower(RuntimePowerMode mode) {
    return mode == RuntimePowerMode::powerSaver || mode == RuntimePowerMode::ultraLowPower;
}

}  // namespace

PowerSchedule::PowerSchedule(BatteryBand band, RuntimePowerMode mode, BleScanPower scanPower, Duration scanWindow,
                             Duration scanPause, bool continuous, Duration announceInterval)
    : m_band(band),
      m_mode(mode),
      m_scanPower(scanPower),
      m_scanWindow(scanWindow),
      m_scanPause(scanPause),
      m_continuous(continuous),
      m_announceInterval(announceInterval) {}

PowerSchedule PowerSchedule::resolve(bool foreground, bool peersConnected, PowerScheduleInputs inputs) {
    const BatteryBand band = bandOf(inputs.batteryPercent);
    const RuntimePowerMode mode = modeOf(inputs.poweredRelay, foreground, inputs.charging.value_or(false), band);
    const ScanCycle cycle = scanCycleOf(mode, foreground, peersConnected);
    return {band,
            mode,
            scanPowerOf(mode),
            cycle.window,
            cycle.pause,
            mode == RuntimePowerMode::performance,
            savesPower(mode) ? kSlowAnnounce : kFastAnnounce};
}

PowerSchedule PowerSchedule::asPoweredRelay() const {
    // These values must match what resolve gives for a powered relay. The band is carried over, so
    // findingAnnouncementInterval still slows down on a low battery.
    return {m_band,
            RuntimePowerMode::performance,
            BleScanPower::highPerformance,
            Duration::zero(),
            Duration::zero(),
            true,
            kFastAnnounce};
}

bool PowerSchedule::sameScanAs(const PowerSchedule& other) const {
    return m_scanPower == other.m_scanPower && m_scanWindow == other.m_scanWindow && m_scanPause == other.m_scanPause &&
           m_continuous == other.m_continuous;
}

PowerSchedule::Duration PowerSchedule::findingAnnouncementInterval() const {
    // Reading the band instead of the mode lets this differ from announceInterval either way:
    // charging on screen at 15 percent gives 60 seconds here against 30, and 80 percent in the
    // background without the relay role gives 30 against 60.
    return m_band == BatteryBand::low || m_band == BatteryBand::critical ? kSlowAnnounce : kFastAnnounce;
}

}  // namespace ulvox
