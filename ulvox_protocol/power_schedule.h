// PowerSchedule: how the Bluetooth mesh transport scans and announces, given
// the battery, the foreground state, connected peers and the powered-relay
// role. An immutable value; a new one is resolved whenever an input changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ulvox {

enum class BatteryBand : std::uint8_t { unknown, normal, low, critical };
enum class RuntimePowerMode : std::uint8_t { performance, balanced, powerSaver, ultraLowPower };
// The scan mode asked of the Bluetooth radio.
enum class BleScanPower : std::uint8_t { lowPower, balanced, highPerformance };

// What the battery-mode service knows beside foreground and peers.
struct PowerScheduleInputs {
    // None when the battery cannot be read; outside 0 to 100 counts as none.
    std::optional<int> batteryPercent{};
    // None when unknown, which counts as not charging.
    std::optional<bool> charging{};
    // The device serves as a powered relay.
    bool poweredRelay = false;
};

class PowerSchedule {
public:
    using Duration = std::chrono::milliseconds;

    PowerSchedule(BatteryBand band, RuntimePowerMode mode, BleScanPower scanPower, Duration scanWindow,
                  Duration scanPause, bool continuous, Duration announceInterval);

    // foreground: the application is resumed on screen; peersConnected: at
    // least one peer is connected.
    static PowerSchedule resolve(bool foreground, bool peersConnected, PowerScheduleInputs inputs = {});

    // A powered relay's schedule that keeps this schedule's band.
    PowerSchedule asPoweredRelay() const;

    // The radio would scan the same way: equal scan power, window, pause and
    // continuity, whatever the band, mode and announce interval.
    bool sameScanAs(const PowerSchedule& other) const;

    // The announce interval while finding-presence leases are held: slower on
    // a low battery, even when charging made the mode performance.
    Duration findingAnnouncementInterval() const;

    BatteryBand band() const { return m_band; }
    RuntimePowerMode mode() const { return m_mode; }
    BleScanPower scanPower() const { return m_scanPower; }
    Duration scanWindow() const { return m_scanWindow; }
    Duration scanPause() const { return m_scanPause; }
    // Scanning without pause; window and pause are then zero.
    bool continuous() const { return m_continuous; }
    // Between the mesh router's presence announcements (30 or 60 seconds).
    Duration announceInterval() const { return m_announceInterval; }

    bool operator==(const PowerSchedule&) const = default;

private:
    BatteryBand m_band;
    RuntimePowerMode m_mode;
    BleScanPower m_scanPower;
    Duration m_scanWindow;
    Duration m_scanPause;
    bool m_continuous;
    Duration m_announceInterval;
};

}  // namespace ulvox
