// What the companions of UniversalBleBackend share: the radio, the injected
// time, the event stream, the backend's one-way disposed flag, its radio
// generation and the owner of its background work. Also the bound every
// peripheral command and native request runs under.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/links/ble/ble_backend.h"

namespace ulvox {

class BleRadio;
class TimerFactory;

inline constexpr std::chrono::milliseconds kBleCommandLimit = std::chrono::seconds(10);
inline constexpr const char* kBlePeripheralCommandTimedOut = "BLE peripheral command timed out";
inline constexpr const char* kBleDisconnectTimedOut = "BLE disconnect timed out";

// The task's outcome, or TimeoutError(message) after `limit`. A task that is
// already done (the usual case of a write the radio took at once) is taken
// as it is, without a timer.
template <typename T>
QCoro::Task<T> bleBounded(TimerFactory& timers, std::chrono::milliseconds limit, QCoro::Task<T> task,
                          std::string message) {
    if (task.isReady()) co_return co_await task;
    auto bounded = withTimeout(timers, limit, std::move(task), std::move(message));
    co_return co_await bounded;
}

class BleBackendCore {
public:
    BleBackendCore(BleRadio& radio, TimerFactory& timers, ProtocolClockFunction now);
    ~BleBackendCore();
    BleBackendCore(const BleBackendCore&) = delete;
    BleBackendCore& operator=(const BleBackendCore&) = delete;

    BleRadio& radio() { return m_radio; }
    TimerFactory& timers() { return m_timers; }
    ProtocolTime now() const { return m_now(); }
    BleEventStream& events() { return m_events; }
    TaskOwner& tasks() { return m_tasks; }

    // False once the backend is destroyed: a coroutine of the backend checks
    // it after every wait before it touches the backend again.
    std::shared_ptr<const bool> life() const { return m_life; }
    // The backend is being destroyed: every coroutine of it stops at its next check.
    void markGone() { *m_life = false; }

    bool isDisposed() const { return m_disposed; }
    void markDisposed() { m_disposed = true; }
    // StateError "BLE backend disposed" once disposed.
    void throwIfDisposed() const;

    std::uint64_t radioGeneration() const { return m_radioGeneration; }
    void advanceRadioGeneration() { ++m_radioGeneration; }

    // Unless disposed.
    void publish(const BleEvent& event);
    void reportError(const std::exception_ptr& error);

    // A peripheral command of the radio, bounded to 10 seconds.
    QCoro::Task<void> peripheralCommand(QCoro::Task<void> command);

private:
    BleRadio& m_radio;
    TimerFactory& m_timers;
    ProtocolClockFunction m_now;
    BleEventStream m_events;
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
    bool m_disposed = false;
    std::uint64_t m_radioGeneration = 0;
    TaskOwner m_tasks{kBleBackendDisposed};
};

// Throws StateError "BLE backend disposed" when the backend is gone.
inline void bleRequireAlive(const std::shared_ptr<const bool>& life) {
    if (!*life) throw StateError(kBleBackendDisposed);
}

}  // namespace ulvox
