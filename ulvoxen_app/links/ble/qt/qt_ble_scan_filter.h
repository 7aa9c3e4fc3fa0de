// The scan filter of the Qt Bluetooth radio. Qt 6.4's device discovery has
// no service filter, so the radio applies the filter a scan was started with
// itself: a device is reported only when it advertises one of the filtered
// services, and it is checked again whenever its advertisement is updated
// (a service list that arrives later lets it through then). Without this,
// every Bluetooth device nearby (headsets, watches, strangers' phones) would
// reach the backend, which takes a result that advertises neither service
// for an own device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QBluetoothDeviceInfo>

#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

class QtBleScanFilter {
public:
    explicit QtBleScanFilter(std::vector<std::string> services = {});

    // The result to report for a device as it is now seen, or none.
    std::optional<BleScanResult> accept(const QBluetoothDeviceInfo& info) const;
    const std::vector<std::string>& services() const { return m_services; }

private:
    std::vector<std::string> m_services;
};

}  // namespace ulvox
