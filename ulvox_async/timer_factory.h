// Injected time for the transport layers: a TimerFactory makes one-shot and
// periodic Timers and reads a monotonic clock. SystemTimerFactory runs on
// QTimer and the steady clock; VirtualTimerFactory (virtual_timer_factory.h)
// runs on virtual time for tests. makeProtocolClock builds the protocol
// clock over the same monotonic source, so protocol time and timers agree.
#pragma once

#include <chrono>
#include <memory>

#include <QObject>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class Timer : public QObject {
    Q_OBJECT
public:
    enum class Mode { singleShot, periodic };

    ~Timer() override;

    std::chrono::milliseconds interval() const { return m_interval; }
    // Takes effect at the next start.
    void setInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    Mode mode() const { return m_mode; }

    // Starts the timer, or restarts it from now when it runs.
    virtual void start() = 0;
    void start(std::chrono::milliseconds interval) {
        setInterval(interval);
        start();
    }
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    // Once per expiry; a single-shot timer is inactive again when it fires.
    void fired();

protected:
    Timer(std::chrono::milliseconds interval, Mode mode);

private:
    std::chrono::milliseconds m_interval;
    Mode m_mode;
};

class TimerFactory {
public:
    virtual ~TimerFactory();

    // The timer starts stopped; negative intervals count as zero.
    virtual std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, Timer::Mode mode) = 0;
    std::unique_ptr<Timer> createSingleShot(std::chrono::milliseconds interval) {
        return createTimer(interval, Timer::Mode::singleShot);
    }
    std::unique_ptr<Timer> createPeriodic(std::chrono::milliseconds interval) {
        return createTimer(interval, Timer::Mode::periodic);
    }

    // Monotonic time for deadlines; its zero is arbitrary (the factory's creation).
    virtual std::chrono::milliseconds now() const = 0;
    // Stopwatches over the same monotonic time, for ProtocolClock. The
    // returned factory may outlive this object.
    virtual ProtocolClock::ElapsedSourceFactory elapsedSources() const = 0;
};

class SystemTimerFactory final : public TimerFactory {
public:
    SystemTimerFactory();
    std::unique_ptr<Timer> createTimer(std::chrono::milliseconds interval, Timer::Mode mode) override;
    std::chrono::milliseconds now() const override;
    ProtocolClock::ElapsedSourceFactory elapsedSources() const override;

private:
    std::chrono::steady_clock::time_point m_created;
};

// The protocol clock whose stopwatch is the factory's monotonic time: on a
// VirtualTimerFactory, protocol time advances exactly with advance().
ProtocolClock makeProtocolClock(const TimerFactory& timers,
                                const ProtocolClock::WallClock& wallClock = &ProtocolClock::systemWallClock);

}  // namespace ulvox
