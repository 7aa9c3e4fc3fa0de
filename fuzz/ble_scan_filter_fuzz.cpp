// Feeds arbitrary devices to the scan filter of the Qt Bluetooth radio, as
// discovery reports whatever is near: any address, configuration, signal
// strength and list of services. A device is reported only when it is a
// Low Energy device that advertises one of the filtered services, with its
// address, its signal strength and its services in lower case, in the order
// it advertised them.
//
// Input: the filter's services (a byte picks which of a fixed list, upper
// and lower case alike), the address (6 bytes), the configuration and signal
// strength, then the services as 2, 4 or 16 bytes each, a byte picking the
// size before each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/ble/qt/qt_ble_scan_filter.h"

namespace {

using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

const std::vector<std::string>& filterChoices() {
    static const std::vector<std::string> choices{
        ulvox::ble_gatt::kOwnService,
        "F47B5E2D-4A9E-4C5A-9B3F-8E1D2C3A4B5C",
        "0000180d-0000-1000-8000-00805f9b34fb",
        "not a uuid",
    };
    return choices;
}

QBluetoothUuid serviceFrom(FuzzInput& input) {
    switch (input.byte() % 3) {
        case 0: {
            const auto high = static_cast<quint16>(input.byte());
            return QBluetoothUuid(static_cast<quint16>(high << 8 | input.byte()));
        }
        case 1: return QBluetoothUuid(static_cast<quint32>(input.number() >> 32));
        default: {
            const auto bytes = input.bytes(16);
            quint128 value{};
            for (std::size_t i = 0; i < bytes.size(); ++i) value.data[i] = bytes[i];
            return QBluetoothUuid(value);
        }
    }
}

void checkDevice(FuzzInput& input) {
    std::vector<std::string> filtered;
    const std::uint8_t chosen = input.byte();
    for (std::size_t i = 0; i < filterChoices().size(); ++i) {
        if ((chosen >> i & 1) != 0) filtered.push_back(filterChoices()[i]);
    }
    const ulvox::QtBleScanFilter filter(filtered);

    const QBluetoothAddress address(input.number() >> 16);
    QBluetoothDeviceInfo info(address, QStringLiteral("device"), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::CoreConfigurations(input.byte() & 0x3));
    info.setRssi(static_cast<qint16>(static_cast<std::int8_t>(input.byte())));
    QList<QBluetoothUuid> services;
    while (!input.rest().empty() && services.size() < 64) services.push_back(serviceFrom(input));
    info.setServiceUuids(services);

    const auto result = filter.accept(info);
    std::vector<std::string> advertised;
    for (const auto& uuid : info.serviceUuids()) {
        advertised.push_back(uuid.toString(QUuid::WithoutBraces).toLower().toStdString());
    }
    bool wanted = false;
    for (const auto& service : advertised) {
        for (const auto& name : filtered) wanted = wanted || ulvox::bleLowerCase(name) == service;
    }
    const bool lowEnergy = (info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration) != 0;
    require(result.has_value() == (lowEnergy && wanted));
    if (!result) return;
    require(result->device == address.toString().toStdString());
    require(result->rssi == info.rssi());
    require(result->services == advertised);
    for (const auto& service : result->services) require(ulvox::bleLowerCase(service) == service);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    checkDevice(input);
    return 0;
}
