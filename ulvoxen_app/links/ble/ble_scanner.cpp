// Scans and the discovered events they produce.
#include "ulvoxen_app/links/ble/ble_scanner.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

// Starts and stops the radio's scan and publishes its results as discovered events. The Bitchat
// switch acts twice: start() builds the radio's filter from it and handleResult() tests it again,
// so a change affects results at once but the radio's filter only at the next start().
BleScanner::BleScanner(BleBackendCore& core) : m_core(core) {}

QCoro::Task<void> BleScanner::start() {
    m_core.throwIfDisposed();
    // Set before the radio is asked, so a stop() while the start is pending still reaches the
    // radio.
    m_scan = std::make_shared<const int>(0);
    BleScanSettings settings;
    settings.services.emplace_back(ble_gatt::kOwnService);
    if (m_bitchatDiscovery) settings.services.emplace_back(ble_gatt::kBitchatService);
    settings.power = m_scanPower;
    auto starting = m_core.radio().startScan(std::move(settings));
    co_await starting;
}

QCoro::Task<void> BleScanner::stop() {
    if (!m_scan) co_return;
    const auto life = m_core.life();
    const auto token = m_scan;
    co_await m_core.radio().stopScan();
    bleRequireAlive(life);
    // A start() during the wait has put its own token here; clearing that one would report the
    // newer scan as stopped.
    if (m_scan == token) m_scan.reset();
}

void BleScanner::handleResult(const BleScanResult& result) {
    const auto advertises = [&result](const char* service) {
        return std::any_of(result.services.begin(), result.services.end(),
                           [service](const std::string& uuid) { return bleLowerCase(uuid) == service; });
    };
    const bool own = advertises(ble_gatt::kOwnService);
    const bool bitchat = !own && advertises(ble_gatt::kBitchatService);
    if (m_bitchatDiscovery ? !own && !bitchat : bitchat) return;
    m_core.publish(BleEvent::discovered(result.device, bitchat ? BleProtocol::bitchat : BleProtocol::ulvox, result.rssi,
                                        m_core.now(), result.services));
}

}  // namespace ulvox
