// The native advertising of the Bitchat service and its closes.
#include "ulvoxen_app/links/ble/bitchat_advertisement.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"

namespace ulvox {

std::string_view bitchatAdvertisementServiceName(BitchatAdvertisementService service) {
    switch (service) {
        case BitchatAdvertisementService::production: return "production";
    }
    return "production";
}

// The token made here names this advertisement in both its start and its stop; the peripheral's
// token goes only into the start.
BitchatAdvertisement::BitchatAdvertisement(BitchatAdvertisingChannel& channel, TimerFactory& timers,
                                           std::shared_ptr<const bool> life, std::string peripheralToken,
                                           std::function<bool()> current, bool extended)
    : m_life(std::move(life)),
      m_token(newToken()),
      m_peripheralToken(std::move(peripheralToken)),
      m_current(std::move(current)),
      m_extended(extended),
      m_requests(channel, timers) {}

// Throws StateError before sending anything once a close has begun or m_current() answers false.
// The advertisement counts as running only after a null answer; any other raises FormatError and
// leaves m_advertising false.
QCoro::Task<void> BitchatAdvertisement::start() {
    if (m_retired || !m_current()) throw StateError("Original foreign advertising retired");
    const SharedResult<Value> starting =
        m_requests.send("start", ValueMap{{"token", m_token},
                                          {"peripheral", m_peripheralToken},
                                          {"service", std::string(bitchatAdvertisementServiceName(m_serviceKind))},
                                          {"extended", m_extended ? "true" : "false"}});
    // Stored before the wait, so that a close arriving meanwhile finds the request and lets it
    // settle.
    m_starting = starting;
    // Copied into the coroutine frame because the object, and m_life with it, may be gone on
    // resumption; the check must come before m_advertising is touched.
    const auto life = m_life;
    const Value answer = co_await starting;
    bleRequireAlive(life);
    if (!answer.isNull()) throw FormatError("Invalid BLE advertising start");
    m_advertising = true;
}

// m_retired is set before the first closing step, so a later start() is refused even if the stop
// fails.
SharedResult<void> BitchatAdvertisement::close() {
    return m_close.run(false, [this](bool retryOfEarlier) {
        m_retired = true;
        return closeSteps(retryOfEarlier);
    });
}

SharedResult<void> BitchatAdvertisement::retryClose() {
    return m_close.run(true, [this](bool retryOfEarlier) {
        m_retired = true;
        return closeSteps(retryOfEarlier);
    });
}

QCoro::Task<void> BitchatAdvertisement::closeSteps(bool retryOfEarlier) {
    const auto life = m_life;
    std::exception_ptr kept;
    // A start still in flight settles first: whatever it opened is closed.
    if (m_starting) {
        auto settling = bitchatRequestSettled(*m_starting);
        co_await std::move(settling);
        bleRequireAlive(life);
    }
    if (m_advertising) {
        try {
            auto stopping = m_stop.run(m_requests, m_token, retryOfEarlier);
            co_await std::move(stopping);
        } catch (...) {
            // A handler cannot contain co_await, so the failure is kept here; the drain still
            // runs, and the stop's exception is rethrown after it.
            kept = std::current_exception();
        }
        bleRequireAlive(life);
    }
    co_await m_requests.drain();
    bleRequireAlive(life);
    if (kept) std::rethrow_exception(kept);
}

}  // namespace ulvox
