// ProtocolClock: the time every protocol timestamp, lifetime, rate window and
// expiry reads. The wall clock is read once, when the clock is made; from then
// on time advances only with a monotonic stopwatch, so changing the device's
// clock moves protocol time neither backwards nor forwards.
#pragma once

#include <chrono>
#include <functional>

namespace ulvox {

// A protocol time: UTC by nature, microsecond resolution.
using ProtocolTime = std::chrono::sys_time<std::chrono::microseconds>;
// How owners hand a clock's now() to the policies and stores that need it.
using ProtocolClockFunction = std::function<ProtocolTime()>;

class ProtocolClock {
public:
    using Duration = std::chrono::microseconds;
    using WallClock = std::function<ProtocolTime()>;
    // Time elapsed since the source was made, in whole microseconds.
    using ElapsedSource = std::function<Duration()>;
    // Makes a new elapsed source, its stopwatch started.
    using ElapsedSourceFactory = std::function<ElapsedSource()>;

    // Reads the operating system's wall clock and starts a steady stopwatch.
    ProtocolClock();
    // Injected readings, so tests can move either clock at will.
    ProtocolClock(const WallClock& wallClock, const ElapsedSourceFactory& makeElapsedSource);

    // The wall clock at creation plus the stopwatch's advance since then.
    ProtocolTime now() const;

    // A stopwatch over std::chrono::steady_clock, started by this call.
    static ElapsedSource elapsedSource();
    // The operating system's wall clock, truncated to microseconds.
    static ProtocolTime systemWallClock();

private:
    ProtocolTime m_wallClockAtCreation;
    ElapsedSource m_elapsed;
    Duration m_started;
};

}  // namespace ulvox
