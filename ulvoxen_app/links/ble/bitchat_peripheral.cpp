// The native Bitchat service of this device and its closes.
#include "ulvoxen_app/links/ble/bitchat_peripheral.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_log.h"

namespace ulvox {

// Members initialise in declaration order: m_life copies the pointer before m_advertisement takes
// it by move, and m_token is filled before it is passed on.
BitchatPeripheral::BitchatPeripheral(BitchatAdvertisingChannel& channel, TimerFactory& timers,
                                     std::shared_ptr<const bool> life, std::function<bool()> current)
    : m_life(life),
      m_token(newToken()),
      m_current(std::move(current)),
      m_requests(channel, timers),
      m_advertisement(
          channel, timers, std::move(life), m_token, [this] { return this->current(); }, false) {}

// Asks the owner and makes a refusal final: false or an exception retires the service together
// with its advertising. While the owner's predicate runs, a nested call answers false without
// retiring anything.
bool BitchatPeripheral::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool wanted = false;
    try {
        wanted = m_current();
    } catch (...) {
        qCDebug(lcBluetooth) << "Bitchat peripheral owner failed:"
                             << describeException(std::current_exception()).c_str();
    }
    m_checking = false;
    if (!wanted) retire();
    // Read again, since the predicate may itself have called retire().
    return wanted && !m_retired;
}

void BitchatPeripheral::retire() {
    m_retired = true;
    m_advertisement.retire();
}

SharedResult<Value> BitchatPeripheral::request(std::string method, ValueMap arguments) {
    return m_requests.send(std::move(method), std::move(arguments));
}

QCoro::Task<void> BitchatPeripheral::open() {
    const auto life = m_life;
    if (!current()) throw StateError("Original foreign peripheral retired");
    const SharedResult<Value> opening = m_requests.send(
        "openService",
        ValueMap{{"token", m_token}, {"service", std::string(bitchatAdvertisementServiceName(m_serviceKind))}});
    // Kept so that closeSteps can wait for an opening still in flight.
    m_opening = opening;
    const Value answer = co_await opening;
    // Checked through the local copy of life before any member is touched, because this object may
    // be gone after the wait.
    bleRequireAlive(life);
    if (!answer.isNull()) throw FormatError("Invalid BLE service opening");
    // Set before advertising starts, so that a close after a failed start still closes the native
    // service.
    m_serviceOpen = true;
    co_await m_advertisement.start();
}

SharedResult<void> BitchatPeripheral::close() {
    return m_close.run(false, [this](bool retryOfEarlier) {
        retire();
        return closeSteps(retryOfEarlier);
    });
}

SharedResult<void> BitchatPeripheral::retryClose() {
    return m_close.run(true, [this](bool retryOfEarlier) {
        retire();
        return closeSteps(retryOfEarlier);
    });
}

// Closes the advertising first, then the service. If the advertising close fails, closeService is
// not sent; the requests are still drained, the failure is rethrown at the end and m_closed stays
// false, leaving the service to a retry.
QCoro::Task<void> BitchatPeripheral::closeSteps(bool retryOfEarlier) {
    const auto life = m_life;
    std::exception_ptr kept;
    try {
        const SharedResult<void> advertisement =
            retryOfEarlier ? m_advertisement.retryClose() : m_advertisement.close();
        co_await advertisement;
    } catch (...) {
        kept = std::current_exception();
    }
    bleRequireAlive(life);
    // An opening in flight may still succeed, so its end is awaited before m_serviceOpen decides
    // whether there is a service to close.
    if (m_opening) {
        auto settling = bitchatRequestSettled(*m_opening);
        co_await std::move(settling);
        bleRequireAlive(life);
    }
    if (!kept && m_serviceOpen) {
        try {
            auto closing = m_serviceClose.run(m_requests, m_token, retryOfEarlier);
            co_await std::move(closing);
        } catch (...) {
            kept = std::current_exception();
        }
        bleRequireAlive(life);
    }
    // Claims and client closes go through request() into the same m_requests, so they are waited
    // for here too.
    co_await m_requests.drain();
    bleRequireAlive(life);
    if (kept) std::rethrow_exception(kept);
    m_closed = true;
}

}  // namespace ulvox
