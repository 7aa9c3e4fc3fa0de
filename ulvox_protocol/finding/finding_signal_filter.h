// FindingSignalFilter: smooths the received signal strength of one Bluetooth
// device into one level, tells whether it rises or falls, and turns it into
// a coarse band for the finding screens. It keeps no history: one smoothed
// value, the time of the last accepted sample and a trend.
#pragma once

#include <chrono>
#include <optional>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

enum class FindingSignalBand { hot, warm, cold };
enum class FindingSignalTrend { strengthening, steady, weakening };

struct FindingSignalReading {
    FindingSignalBand band = FindingSignalBand::cold;
    FindingSignalTrend trend = FindingSignalTrend::steady;
    // Since the sample that last changed the level; under 20 seconds.
    std::chrono::microseconds age{0};
    bool operator==(const FindingSignalReading&) const = default;
};

class FindingSignalFilter {
public:
    static constexpr int kWeakest = -127;
    static constexpr int kStrongest = 126;
    static constexpr std::chrono::seconds kLifetime{20};
    static constexpr double kWeight = 0.1;
    static constexpr int kHotFrom = -55;
    static constexpr int kWarmFrom = -70;

    explicit FindingSignalFilter(ProtocolClockFunction now);

    // Feeds one sample in dBm taken at `at`; false when it was refused (out
    // of range, before the start, in the future, 20 seconds old or more, or
    // not newer than the last accepted sample).
    bool observe(int rssi, ProtocolTime at);
    // None without an accepted sample of the last 20 seconds.
    std::optional<FindingSignalReading> reading() const;
    // Forgets everything; samples taken before now are refused afterwards.
    void reset();

    std::optional<double> level() const { return m_level; }
    FindingSignalTrend trend() const { return m_trend; }

private:
    ProtocolClockFunction m_now;
    ProtocolTime m_openedAt;
    std::optional<ProtocolTime> m_lastAt;
    std::optional<double> m_level;
    FindingSignalTrend m_trend = FindingSignalTrend::steady;
};

}  // namespace ulvox
