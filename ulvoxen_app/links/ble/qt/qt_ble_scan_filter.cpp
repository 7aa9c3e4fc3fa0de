// The service filter the Qt radio applies to discovered devices.
#include "ulvoxen_app/links/ble/qt/qt_ble_scan_filter.h"

#include <algorithm>
#include <utility>

#include <QBluetoothAddress>
#include <QBluetoothUuid>

namespace ulvox {

QtBleScanFilter::QtBleScanFilter(std::vector<std::string> services) {
    // Entries are lower-cased once here because accept() compares plain strings and lower-cases
    // each advertised UUID too; an entry written with braces would still match nothing.
    for (auto& service : services) m_services.push_back(bleLowerCase(service));
}

std::optional<BleScanResult> QtBleScanFilter::accept(const QBluetoothDeviceInfo& info) const {
    // A classic-only device is dropped before its services are read, even if it advertises a
    // filtered one.
    if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return std::nullopt;
    std::vector<std::string> advertised;
    for (const auto& uuid : info.serviceUuids()) {
        advertised.push_back(uuid.toString(QUuid::WithoutBraces).toLower().toStdString());
    }
    const bool wanted = std::any_of(advertised.begin(), advertised.end(), [this](const std::string& uuid) {
        return std::find(m_services.begin(), m_services.end(), uuid) != m_services.end();
    });
    // With an empty filter nothing is wanted, so a default-constructed filter rejects every
    // device.
    if (!wanted) return std::nullopt;
    return BleScanResult{info.address().toString().toStdString(), info.rssi(), std::move(advertised)};
}

}  // namespace ulvox
