/*
 * Keeps a running level that each accepted sample moves by a tenth of the difference, or starts
 * over after a gap of 20 seconds. observe() and reset() write the state; reading() leaves it
 * alone, so level() still shows a value too old for a reading.
 */
#include "ulvox_protocol/finding/finding_signal_filter.h"

#include <cmath>
#include <utility>

namespace ulvox {

namespace {

// Whole dBm, halves away from zero.
long findingSignalRounded(double level) { return std::lround(level); }

}  // namespace

// m_now must be declared before m_openedAt, whose initializer calls it.
FindingSignalFilter::FindingSignalFilter(ProtocolClockFunction now) : m_now(std::move(now)), m_openedAt(m_now()) {}

bool FindingSignalFilter::observe(int rssi, ProtocolTime at) {
    const auto now = m_now();
    if (rssi < kWeakest || rssi > kStrongest) return false;
    if (at < m_openedAt || at > now || now - at >= kLifetime) return false;
    if (m_lastAt && at <= *m_lastAt) return false;
    if (m_level && m_lastAt && at - *m_lastAt < kLifetime) {
        // From -60, a sample of -64 gives -60.4, which rounds to -60: steady, but the fraction is
        // kept. Another -64 gives -60.76, rounded to -61: weakening.
        const double next = *m_level + (rssi - *m_level) * kWeight;
        const auto before = findingSignalRounded(*m_level);
        const auto after = findingSignalRounded(next);
        m_trend = after > before   ? FindingSignalTrend::strengthening
                  : after < before ? FindingSignalTrend::weakening
                                   : FindingSignalTrend::steady;
        m_level = next;
    } else {
        m_level = static_cast<double>(rssi);
        m_trend = FindingSignalTrend::steady;
    }
    m_lastAt = at;
    return true;
}

std::optional<FindingSignalReading> FindingSignalFilter::reading() const {
    if (!m_level || !m_lastAt) return std::nullopt;
    const auto age = m_now() - *m_lastAt;
    // The age is negative when the clock has gone back behind the last sample.
    if (age < std::chrono::microseconds(0) || age >= kLifetime) return std::nullopt;
    const auto value = findingSignalRounded(*m_level);
    const auto band = value >= kHotFrom    ? FindingSignalBand::hot
                      : value >= kWarmFrom ? FindingSignalBand::warm
                                           : FindingSignalBand::cold;
    return FindingSignalReading{band, m_trend, std::chrono::duration_cast<std::chrono::microseconds>(age)};
}

void FindingSignalFilter::reset() {
    m_openedAt = m_now();
    m_lastAt.reset();
    m_level.reset();
    m_trend = FindingSignalTrend::steady;
}

}  // namespace ulvox
