// The state the backend's companions share.
#include "ulvoxen_app/links/ble/ble_backend_core.h"

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

// Holds what the backend's companions share and guards it with two flags: the disposed flag
// silences events and makes throwIfDisposed throw, and the life flag, cleared on destruction,
// tells a coroutine that still holds it not to touch the backend.
BleBackendCore::BleBackendCore(BleRadio& radio, TimerFactory& timers, ProtocolClockFunction now)
    : m_radio(radio), m_timers(timers), m_now(std::move(now)) {}

BleBackendCore::~BleBackendCore() { *m_life = false; }

void BleBackendCore::throwIfDisposed() const {
    if (m_disposed) throw StateError(kBleBackendDisposed);
}

void BleBackendCore::publish(const BleEvent& event) {
    if (!m_disposed) m_events.publish(event);
}

// Listeners get nothing after disposal, so a late failure is left in the debug log.
void BleBackendCore::reportError(const std::exception_ptr& error) {
    if (m_disposed) {
        qCDebug(lcBluetooth) << "background failure after disposal:" << describeException(error).c_str();
        return;
    }
    m_events.publishError(error);
}

QCoro::Task<void> BleBackendCore::peripheralCommand(QCoro::Task<void> command) {
    return bleBounded(m_timers, kBleCommandLimit, std::move(command), kBlePeripheralCommandTimedOut);
}

}  // namespace ulvox
