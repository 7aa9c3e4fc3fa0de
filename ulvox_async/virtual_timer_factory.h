// Virtual time for tests: timers fire only when the test advances the clock,
// in due order, and the event loop runs between firings so that coroutines
// woken by one firing run before the next fires. A 90-second wait completes
// in microseconds of real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "ulvox_async/timer_factory.h"

namespace ulvox {

namespace detail {
struct VirtualClockState;
}

class VirtualTimerFactory final : public TimerFactory {
public:
    VirtualTimerFactory();
    ~VirtualTimerFactory() override;

    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, Timer::Mode mode) override;
    std::chrono::milliseconds now() const override;
    ProtocolClock::ElapsedSourceFactory elapsedSources() const override;

    // Moves virtual time forward by `duration`, firing every timer that falls
    // due on the way (earliest first; timers due together in the order they
    // were started) and settling the event loop after each firing and at the end.
    void advance(std::chrono::milliseconds duration);
    // Runs the event loop until nothing is pending (queued resumptions, posted
    // calls), without moving time.
    static void settle();

    std::size_t activeTimerCount() const;
    // Time until the next active timer is due, if any.
    std::optional<std::chrono::milliseconds> nextDue() const;

private:
    std::shared_ptr<detail::VirtualClockState> m_state;
};

}  // namespace ulvox
