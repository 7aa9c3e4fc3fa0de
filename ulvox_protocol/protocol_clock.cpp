#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

ProtocolClock::ProtocolClock() : ProtocolClock(&ProtocolClock::systemWallClock, &ProtocolClock::elapsedSource) {}

ProtocolClock::ProtocolClock(const WallClock& wallClock, const ElapsedSourceFactory& makeElapsedSource)
    : m_wallClockAtCreation(wallClock()), m_elapsed(makeElapsedSource()), m_started(m_elapsed()) {}

ProtocolTime ProtocolClock::now() const { return m_wallClockAtCreation + (m_elapsed() - m_started); }

ProtocolClock::ElapsedSource ProtocolClock::elapsedSource() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return std::chrono::floor<Duration>(std::chrono::steady_clock::now() - start);
    };
}

ProtocolTime ProtocolClock::systemWallClock() {
    // system_clock counts Unix time, which is UTC whatever the local zone.
    return std::chrono::floor<Duration>(std::chrono::system_clock::now());
}

}  // namespace ulvox
