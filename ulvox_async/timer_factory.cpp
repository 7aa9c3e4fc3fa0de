// Timers over QTimer and the steady clock, and the protocol clock over a factory.
#include "ulvox_async/timer_factory.h"

#include <algorithm>

#include <QTimer>

namespace ulvox {

// Implements the timer interface on QTimer and measures time on the steady clock, counted from the
// factory's creation. Each timer wraps its own QTimer and passes the timeout on as fired, so
// callers depend only on the Timer interface. The protocol clock is built from a wall clock and
// whatever stopwatch source the given factory supplies.
Timer::Timer(std::chrono::milliseconds interval, Mode mode) : m_interval(interval), m_mode(mode) {}

Timer::~Timer() = default;

TimerFactory::~TimerFactory() = default;

namespace {

class SystemTimer final : public Timer {
public:
    SystemTimer(std::chrono::milliseconds interval, Mode mode) : Timer(interval, mode) {
        m_timer.setSingleShot(mode == Mode::singleShot);
        QObject::connect(&m_timer, &QTimer::timeout, this, &Timer::fired);
    }

    // The interval is read and clamped at each start, not at construction, because setInterval()
    // may have changed it; -5 ms starts as 0.
    void start() override { m_timer.start(std::max(interval(), std::chrono::milliseconds(0))); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

}  // namespace

SystemTimerFactory::SystemTimerFactory() : m_created(std::chrono::steady_clock::now()) {}

std::unique_ptr<Timer> SystemTimerFactory::createTimer(std::chrono::milliseconds interval, Timer::Mode mode) {
    return std::make_unique<SystemTimer>(interval, mode);
}

std::chrono::milliseconds SystemTimerFactory::now() const {
    // The cast cuts off fractions: 19.9 ms elapsed reads as 19.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_created);
}

ProtocolClock::ElapsedSourceFactory SystemTimerFactory::elapsedSources() const {
    // A plain function that holds nothing of this factory, so the result may outlive it.
    return &ProtocolClock::elapsedSource;
}

ProtocolClock makeProtocolClock(const TimerFactory& timers, const ProtocolClock::WallClock& wallClock) {
    return ProtocolClock(wallClock, timers.elapsedSources());
}

}  // namespace ulvox
