// Scanning for the Bluetooth backend: starting and stopping the radio's
// scan with the service filter of the moment, and turning scan results into
// discovered events. A result advertising the own service is an own device
// (also when it advertises Bitchat too); one advertising only Bitchat is a
// Bitchat device, reported only while Bitchat discovery is on.
#pragma once

#include <memory>

#include <QCoroFwd>

#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleBackendCore;
struct BleScanResult;

class BleScanner {
public:
    explicit BleScanner(BleBackendCore& core);
    BleScanner(const BleScanner&) = delete;
    BleScanner& operator=(const BleScanner&) = delete;

    // StateError "BLE backend disposed" once disposed.
    QCoro::Task<void> start();
    // Nothing without a scan of this backend.
    QCoro::Task<void> stop();
    bool isScanning() const { return m_scan != nullptr; }

    void handleResult(const BleScanResult& result);

    bool bitchatDiscovery() const { return m_bitchatDiscovery; }
    void setBitchatDiscovery(bool on) { m_bitchatDiscovery = on; }
    BleScanPower scanPower() const { return m_scanPower; }
    void setScanPower(BleScanPower power) { m_scanPower = power; }

private:
    BleBackendCore& m_core;
    // The token of the scan in progress: a scan started meanwhile keeps its own.
    std::shared_ptr<const int> m_scan;
    bool m_bitchatDiscovery = false;
    BleScanPower m_scanPower = BleScanPower::balanced;
};

}  // namespace ulvox
