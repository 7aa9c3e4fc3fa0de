// BleRadio: the port through which the Bluetooth backend reaches the
// platform's Bluetooth Low Energy library, in both roles. UniversalBleBackend
// keeps all the logic (ownership, retirement, packet lengths, refusals);
// a radio only does what a platform library does. QtBleRadio (qt/) drives
// Qt Bluetooth over BlueZ; MemoryBleRadio (memory/) simulates devices in one
// process for tests and benchmarks.
//
// Contract every radio keeps:
// - Events (the signals) are emitted from the event loop, never inside a
//   call of the backend's: a write delivered to a peer, a connection change
//   or a scan result arrives after the call that caused it has returned.
// - The radio serialises its own commands: one queue per device on the
//   central side, one global queue on the peripheral side. The backend bounds
//   the peripheral commands to 10 seconds itself.
// - Device identifiers in events are canonical (canonicalDevice), except in
//   scan results, which carry the identifier as the scan reports it.
// - A scan reports only results that advertise one of the services it was
//   started with, and reports a result again when its advertisement changes.
// - UUIDs are lower case.
// - What the platform cannot do is declared in BleRadioCapabilities, never
//   faked: without the peripheral role the peripheral is never ready; without
//   targeted notifications a notification goes to every subscriber.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>
#include <QMetaType>
#include <QObject>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

// The platform's radio states. poweredOn is ready; unauthorized is denied;
// unsupported is unsupported; every other state is off.
enum class BleRadioState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };

BleAvailability bleAvailabilityOf(BleRadioState state);

// The radio's platform error codes the backend acts on.
namespace ble_radio_error {
// A notification addressed to a central the platform no longer knows.
inline constexpr const char* kDeviceNotFound = "device-not-found";
}  // namespace ble_radio_error

struct BleRadioCapabilities {
    // The platform can serve GATT services and advertise them.
    bool peripheral = false;
    // A notification can be addressed to one chosen central.
    bool targetedNotify = false;
};

struct BleScanSettings {
    // Only results advertising one of these services are reported.
    std::vector<std::string> services;
    BleScanPower power = BleScanPower::balanced;
};

struct BleScanResult {
    std::string device;
    int rssi = 0;
    std::vector<std::string> services;
};

struct BleCharacteristicInfo {
    std::string uuid;
    bool notify = false;
    bool write = false;
    bool writeWithoutResponse = false;
};

struct BleServiceInfo {
    std::string uuid;
    std::vector<BleCharacteristicInfo> characteristics;
};

// A write a central made to one of this device's characteristics.
struct BleWriteRequest {
    std::string device;
    std::string characteristic;
    int offset = 0;
    std::optional<Bytes> value;
};

// Answers a write request: ble_gatt::kAttSuccess or an ATT error code.
using BleWriteRequestHandler = std::function<int(const BleWriteRequest& request)>;

class BleRadio : public QObject {
    Q_OBJECT
public:
    ~BleRadio() override;

    // Read again at every call: a platform may gain or lose a role.
    virtual BleRadioCapabilities capabilities() const = 0;
    virtual BleRadioState state() const = 0;
    // The platform's canonical form of a device identifier.
    virtual std::string canonicalDevice(std::string_view device) const = 0;

    // Central role.
    virtual QCoro::Task<void> startScan(BleScanSettings settings) = 0;
    virtual QCoro::Task<void> stopScan() = 0;
    // Fails after the platform's own connection time-out (60 seconds).
    virtual QCoro::Task<void> connect(std::string device) = 0;
    // Through the device's command queue.
    virtual QCoro::Task<void> disconnect(std::string device) = 0;
    // The native connection state, read past the command queue.
    virtual bool isConnected(const std::string& device) const = 0;
    // Asks the native side to disconnect, past the command queue.
    virtual QCoro::Task<void> disconnectNow(std::string device) = 0;
    virtual QCoro::Task<std::vector<BleServiceInfo>> discoverServices(std::string device) = 0;
    // The ATT MTU in force after asking for `mtu`; none when the platform
    // answers nothing.
    virtual QCoro::Task<std::optional<int>> requestMtu(std::string device, int mtu) = 0;
    // Turns notifications of the characteristic on.
    virtual QCoro::Task<void> subscribe(std::string device, std::string service, std::string characteristic) = 0;
    // Completes when the radio has taken the bytes.
    virtual QCoro::Task<void> writeWithoutResponse(std::string device, std::string service, std::string characteristic,
                                                   Bytes value) = 0;

    // Peripheral role.
    virtual bool peripheralReady() const = 0;
    virtual std::vector<std::string> registeredServices() const = 0;
    virtual QCoro::Task<void> addService(BleServiceInfo service) = 0;
    virtual QCoro::Task<void> removeService(std::string service) = 0;
    // Advertises these services only: no name, no manufacturer data.
    virtual QCoro::Task<void> startAdvertising(std::vector<std::string> services) = 0;
    virtual QCoro::Task<void> stopAdvertising() = 0;
    // The centrals subscribed to one of this device's characteristics.
    virtual std::vector<std::string> subscribedCentrals(const std::string& characteristic) const = 0;
    // The largest notification a central takes (its ATT MTU less 3), if known.
    virtual std::optional<int> maximumNotifyLength(const std::string& device) const = 0;
    // To `device` alone, or to every subscriber of the characteristic.
    virtual QCoro::Task<void> notify(std::string characteristic, Bytes value, std::optional<std::string> device) = 0;
    // Answers every write request from now on; an empty handler refuses them.
    virtual void setWriteRequestHandler(BleWriteRequestHandler handler) = 0;

Q_SIGNALS:
    void stateChanged(ulvox::BleRadioState state);
    void scanResult(const ulvox::BleScanResult& result);
    // Central role: a connection to a peripheral came or went.
    void connectionChanged(const std::string& device, bool connected);
    // Central role: a notification of a subscribed characteristic.
    void valueReceived(const std::string& device, const std::string& characteristic, const ulvox::Bytes& value);
    // Peripheral role: a central subscribed to or left a characteristic.
    void subscriptionChanged(const std::string& device, const std::string& characteristic, bool subscribed);
    // Peripheral role: a central connected or went.
    void peripheralConnectionChanged(const std::string& device, bool connected);
    // Peripheral role: advertising stopped with an error.
    void advertisingFailed();

protected:
    explicit BleRadio(QObject* parent = nullptr);
};

}  // namespace ulvox

Q_DECLARE_METATYPE(ulvox::BleRadioState)
Q_DECLARE_METATYPE(ulvox::BleScanResult)
