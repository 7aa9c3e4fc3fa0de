#include "ulvox_protocol/protocol_clock.h"

#include <time.h>

namespace ulvox {

namespace {

// The stopwatch counts the time the machine was suspended too, as the wall
// clock does, and stays blind to changes of the wall clock. Where there is
// no boot clock, the steady clock (which stands still in a suspend).
ProtocolClock::Duration stopwatchReading() {
#ifdef CLOCK_BOOTTIME
    timespec value{};
    if (clock_gettime(CLOCK_BOOTTIME, &value) == 0) {
        return std::chrono::seconds(value.tv_sec) +
               std::chrono::floor<ProtocolClock::Duration>(std::chrono::nanoseconds(value.tv_nsec));
    }
#endif
    return std::chrono::floor<ProtocolClock::Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

ProtocolClock::ProtocolClock() : ProtocolClock(&ProtocolClock::systemWallClock, &ProtocolClock::elapsedSource) {}

ProtocolClock::ProtocolClock(const WallClock& wallClock, const ElapsedSourceFactory& makeElapsedSource)
    : m_wallClockAtCreation(wallClock()), m_elapsed(makeElapsedSource()), m_started(m_elapsed()) {}

ProtocolTime ProtocolClock::now() const { return m_wallClockAtCreation + (m_elapsed() - m_started); }

ProtocolClock::ElapsedSource ProtocolClock::elapsedSource() {
    const auto start = stopwatchReading();
    return [start] { return stopwatchReading() - start; };
}

ProtocolTime ProtocolClock::systemWallClock() {
    // system_clock counts Unix time, which is UTC whatever the local zone.
    return std::chrono::floor<Duration>(std::chrono::system_clock::now());
}

}  // namespace ulvox
