// The Qt Bluetooth radio: its own scan filter over hand-built device
// descriptions, and a smoke test of the platform backend on a machine
// without a Bluetooth adapter.
#include "ulvoxen_app/links/ble/qt/qt_ble_radio.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "test_support/async_test.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"
#include "ulvoxen_app/links/ble/qt/qt_ble_scan_filter.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox {
namespace {

QBluetoothDeviceInfo qtTestDevice(const char* address, const std::vector<std::string>& services,
                                  bool lowEnergy = true) {
    QBluetoothDeviceInfo info(QBluetoothAddress(QString::fromLatin1(address)), QStringLiteral("device"), 0);
    info.setCoreConfigurations(lowEnergy ? QBluetoothDeviceInfo::LowEnergyCoreConfiguration
                                         : QBluetoothDeviceInfo::BaseRateCoreConfiguration);
    QList<QBluetoothUuid> uuids;
    // Parsing into a QUuid discards the letter case of the text, so the spelling accept() sees is
    // the one Qt prints, not the one the row was written in.
    for (const auto& service : services)
        uuids.append(QBluetoothUuid(QUuid::fromString(QString::fromStdString(service))));
    info.setServiceUuids(uuids);
    info.setRssi(-64);
    return info;
}

TEST(QtBleScanFilterTest, PassesOnlyDevicesAdvertisingAFilteredService) {
    const std::string own = ble_gatt::kOwnService;
    const std::string bitchat = ble_gatt::kBitchatService;
    // This service is in none of the filters below: alone it must not let a device through, but
    // beside a filtered one it must still appear in the result.
    const std::string heartRate = "0000180d-0000-1000-8000-00805f9b34fb";
    struct Row {
        const char* name;
        std::vector<std::string> filter;
        std::vector<std::string> advertised;
        bool lowEnergy;
        bool passes;
    };
    // The classic row differs from the first one only in its core configuration, so it shows that
    // a matching service is not enough. The upper-case row passes only because the constructor
    // lower-cases its entries.
    const Row rows[] = {
        {"own device", {own}, {own}, true, true},
        {"Bitchat device, Bitchat filtered", {own, bitchat}, {bitchat}, true, true},
        {"Bitchat device, own only", {own}, {bitchat}, true, false},
        {"a headset", {own, bitchat}, {heartRate}, true, false},
        {"nothing advertised", {own, bitchat}, {}, true, false},
        {"own among others", {own}, {heartRate, own}, true, true},
        {"classic device", {own}, {own}, false, false},
        {"upper-case filter", {"B8A0E872-91D0-4B2B-A69E-3F8C94294F21"}, {own}, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QtBleScanFilter filter(row.filter);
        const auto result = filter.accept(qtTestDevice("12:34:56:78:9A:BC", row.advertised, row.lowEnergy));
        ASSERT_EQ(result.has_value(), row.passes);
        // A rejected row has no result, and reading through the empty optional would be undefined.
        if (!result) continue;
        EXPECT_EQ(result->device, "12:34:56:78:9A:BC");
        EXPECT_EQ(result->rssi, -64);
        // The full list is expected in its advertised order, not just the matches: the "own among
        // others" row yields the heart rate service first and then the own one.
        EXPECT_EQ(result->services, row.advertised);
    }
}

TEST(QtBleScanFilterTest, DeviceIsCheckedAgainWhenItsServicesArriveLater) {
    // One filter object serves both calls. accept() keeps no memory of devices, so the first
    // refusal cannot affect the second answer.
    const QtBleScanFilter filter({ble_gatt::kOwnService, ble_gatt::kBitchatService});
    auto info = qtTestDevice("12:34:56:78:9A:BC", {});
    EXPECT_FALSE(filter.accept(info).has_value());
    info.setServiceUuids({QBluetoothUuid(QUuid::fromString(QString::fromLatin1(ble_gatt::kBitchatService)))});
    const auto updated = filter.accept(info);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->services, (std::vector<std::string>{ble_gatt::kBitchatService}));
}

// No Bluetooth adapter exists on the build machines: the platform backend
// reports itself not ready and refuses cleanly.
TEST(QtBleRadioTest, WithoutAnAdapterTheBackendIsNotReadyAndRefusesCleanly) {
    SystemTimerFactory timers;
    const auto clock = makeProtocolClock(timers);
    // The lambda holds the clock by reference, so the clock and the timers are declared before the
    // backend and destroyed after it.
    auto backend = UniversalBleBackend::forPlatform(timers, [&clock] { return clock.now(); });
    // This first call also connects the backend to the radio's signals. It fills in only
    // peripheral support and targeted notify, so the two expectations on the queue and on scan
    // starts check defaults of BleCapabilities.
    const auto capabilities = backend->capabilities();
    EXPECT_FALSE(capabilities.supportsPeripheral);
    EXPECT_TRUE(capabilities.sharesPeripheralQueue);
    EXPECT_FALSE(capabilities.limitsScanStarts);
    QElapsedTimer waited;
    waited.start();
    // The radio may learn of the missing adapter only through events, so they are pumped here
    // until the state changes. After five seconds the loop gives up and the expectation below
    // fails instead of the test hanging.
    while (backend->availability() == BleAvailability::ready && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_NE(backend->availability(), BleAvailability::ready);

    test::expectTaskError<PlatformError>(backend->startScan(), "Bluetooth is not available");
    test::expectTaskError<PlatformError>(backend->connect("12:34:56:78:9A:BC"), "Bluetooth is not available");
    test::expectTaskError<StateError>(backend->startPeripheral(), kBlePeripheralUnavailable);
    // This refusal is a false result rather than an error, and it comes before the predicate is
    // used.
    EXPECT_FALSE(test::runTask(backend->startBitchatPeripheral([] { return true; })));
    test::runTask(test::awaitResult(backend->dispose()));
    EXPECT_TRUE(backend->isDisposed());
}

}  // namespace
}  // namespace ulvox
