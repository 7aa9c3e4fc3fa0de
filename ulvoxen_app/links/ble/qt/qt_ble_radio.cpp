// The radio port over Qt Bluetooth, central role.
#include "ulvoxen_app/links/ble/qt/qt_ble_radio.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoroTask>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/qt/qt_ble_scan_filter.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox {

namespace {

// Drives scanning, connecting, service discovery and writes through Qt's signal-based Bluetooth
// classes and offers them as coroutines. A scan remembers device records that a later connect
// uses; a connect creates the controller for an address, and service discovery fills in the
// service objects that subscribing and writing look up. So the order is connect, discoverServices,
// then subscribe or write. The shared state is keyed by upper-case address, and by lower-case UUID
// within a device. Waits have a time limit, and failures surface as PlatformError. Peripheral
// calls that would start something are refused.
constexpr std::chrono::seconds kQtServiceDiscoveryLimit{30};
constexpr std::chrono::seconds kQtDisconnectLimit{10};

std::string qtUpper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

// Gives the same form as the UUID constants of ble_gatt, lower case and without braces, so the two
// can be compared as plain strings.
std::string qtUuidText(const QBluetoothUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toLower().toStdString();
}

QBluetoothUuid qtUuid(const std::string& text) {
    return QBluetoothUuid(QUuid::fromString(QString::fromStdString(text)));
}

// Qt leaves ConnectedState as soon as service discovery starts, so testing for that state alone
// would make a live link look lost during and after discovery. Connecting and closing do not count
// as connected.
bool qtConnectedState(QLowEnergyController::ControllerState state) {
    return state == QLowEnergyController::ConnectedState || state == QLowEnergyController::DiscoveringState ||
           state == QLowEnergyController::DiscoveredState;
}

[[noreturn]] void refusePeripheral() {
    throw PlatformError(qt_ble_error::kPeripheralUnsupported, "BLE peripheral role unavailable");
}

// Neither pointer owns its object. The controller is a child of the radio, and the service objects
// are children of the controller, so they go when it goes. Services are keyed by lower-case UUID.
struct QtBleCentral {
    QLowEnergyController* controller = nullptr;
    std::map<std::string, QLowEnergyService*> services;
};

}  // namespace

struct QtBleRadio::Private {
    explicit Private(TimerFactory& timerFactory) : timers(timerFactory) {}

    TimerFactory& timers;
    std::unique_ptr<QBluetoothLocalDevice> local;
    QBluetoothDeviceDiscoveryAgent* agent = nullptr;
    QtBleScanFilter filter;
    // The latest record per address, kept also for devices the filter turns down. Connecting from
    // a scanned record keeps what the scan learned about the device.
    std::map<std::string, QBluetoothDeviceInfo> seen;
    std::map<std::string, QtBleCentral> centrals;
    BleWriteRequestHandler writeHandler;

    // Looks the device up without inserting, so a failed call leaves no empty entry behind.
    // Expects an address already passed through canonicalDevice. The reference is valid until
    // forget erases the entry, so it must not be held across a co_await.
    QtBleCentral& requireConnected(const std::string& device) {
        const auto found = centrals.find(device);
        if (found == centrals.end() || found->second.controller == nullptr ||
            !qtConnectedState(found->second.controller->state())) {
            throw PlatformError(qt_ble_error::kNotConnected, "Not connected");
        }
        return found->second;
    }

    // The map is filled by discoverServices; before that has run on the current connection, this
    // throws even if the device offers the service. The UUID is lowered to match the stored keys,
    // so callers may pass either case.
    QLowEnergyService* service(const std::string& device, const std::string& uuid) {
        auto& central = requireConnected(device);
        const auto found = central.services.find(bleLowerCase(uuid));
        if (found == central.services.end()) throw PlatformError(qt_ble_error::kNoSuchAttribute, "No such service");
        return found->second;
    }

    void forget(const std::string& device) {
        const auto found = centrals.find(device);
        if (found == centrals.end()) return;
        // Deferred deletion matters because a coroutine resumed by one of the controller's own
        // signals can get here while that signal is still being delivered. The service objects are
        // deleted along with the controller.
        if (found->second.controller != nullptr) found->second.controller->deleteLater();
        centrals.erase(found);
    }
};

QtBleRadio::QtBleRadio(TimerFactory& timers, QObject* parent) : BleRadio(parent), d(std::make_unique<Private>(timers)) {
    d->local = std::make_unique<QBluetoothLocalDevice>();
    QObject::connect(d->local.get(), &QBluetoothLocalDevice::hostModeStateChanged, this,
                     [this] { Q_EMIT stateChanged(state()); });
}

// Asks for the links to be dropped without waiting. The controllers are children of the radio, so
// QObject deletes them afterwards.
QtBleRadio::~QtBleRadio() {
    for (auto& [device, central] : d->centrals) {
        if (central.controller != nullptr) central.controller->disconnectFromDevice();
    }
}

BleRadioCapabilities QtBleRadio::capabilities() const { return BleRadioCapabilities{false, false}; }

// Any host mode other than powered off counts as on, so an adapter that is connectable but not
// discoverable can still scan and connect.
BleRadioState QtBleRadio::state() const {
    if (!d->local || !d->local->isValid()) return BleRadioState::unsupported;
    return d->local->hostMode() == QBluetoothLocalDevice::HostPoweredOff ? BleRadioState::poweredOff
                                                                         : BleRadioState::poweredOn;
}

// Addresses arriving in different case must meet in the same map entry: "a4" and "A4" both become
// "A4". Public methods that take a device pass it through here before a lookup.
std::string QtBleRadio::canonicalDevice(std::string_view device) const { return qtUpper(device); }

QCoro::Task<void> QtBleRadio::startScan(BleScanSettings settings) {
    if (state() != BleRadioState::poweredOn) {
        throw PlatformError(qt_ble_error::kRadioUnavailable, "Bluetooth is not available");
    }
    // Replaced on every start, while the agent below is created once. The report handler reads the
    // filter at the time of each result, so a new service list applies without connecting the
    // signals again, which would deliver results twice.
    d->filter = QtBleScanFilter(settings.services);
    if (d->agent == nullptr) {
        d->agent = new QBluetoothDeviceDiscoveryAgent(d->local->address(), this);
        // Zero lets the search run until stopScan instead of ending after Qt's own time limit.
        d->agent->setLowEnergyDiscoveryTimeout(0);
        const auto report = [this](const QBluetoothDeviceInfo& info) {
            const auto device = canonicalDevice(info.address().toString().toStdString());
            // Stored before the filter runs, so connect can use the record even if the
            // advertisement did not match.
            d->seen[device] = info;
            if (auto result = d->filter.accept(info)) Q_EMIT scanResult(*result);
        };
        QObject::connect(d->agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this, report);
        // A device may first be seen without its services and name them in a later advertisement;
        // passing updates through the same handler gives the filter another look.
        QObject::connect(d->agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                         [report](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { report(info); });
        QObject::connect(d->agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                         [this](QBluetoothDeviceDiscoveryAgent::Error) {
                             qCWarning(lcBluetooth) << "scan failed:" << d->agent->errorString();
                         });
    }
    d->agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    // Qt reports a failed start through the agent's state instead of an exception, so it is turned
    // into one here. Errors that come later, during a running scan, reach the log handler above.
    if (d->agent->error() != QBluetoothDeviceDiscoveryAgent::NoError || !d->agent->isActive()) {
        throw PlatformError(qt_ble_error::kScanFailed, d->agent->errorString().toStdString());
    }
    co_return;
}

QCoro::Task<void> QtBleRadio::stopScan() {
    if (d->agent != nullptr && d->agent->isActive()) d->agent->stop();
    co_return;
}

QCoro::Task<void> QtBleRadio::connect(std::string device) {
    if (state() != BleRadioState::poweredOn) {
        throw PlatformError(qt_ble_error::kRadioUnavailable, "Bluetooth is not available");
    }
    const auto address = canonicalDevice(device);
    // A new attempt starts without the old controller and its service objects, so lookups cannot
    // return services of an earlier connection.
    d->forget(address);
    QBluetoothDeviceInfo info;
    if (const auto seen = d->seen.find(address); seen != d->seen.end()) {
        info = seen->second;
    } else {
        // A device that was not scanned in this run can still be reached by its address. A record
        // built from an address alone does not say that the device is Low Energy, so that is set
        // by hand.
        info = QBluetoothDeviceInfo(QBluetoothAddress(QString::fromStdString(address)), QString(), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    }
    auto* controller = QLowEnergyController::createCentral(info, d->local->address(), this);
    d->centrals[address].controller = controller;
    QObject::connect(controller, &QLowEnergyController::connected, this,
                     [this, address] { Q_EMIT connectionChanged(address, true); });
    QObject::connect(controller, &QLowEnergyController::disconnected, this,
                     [this, address] { Q_EMIT connectionChanged(address, false); });
    // Set up before connectToDevice so that a state change during that call is not missed. The
    // unconnected state ends the wait too, so a refused connection fails at once instead of after
    // the full 60 seconds.
    NextEmission settled(
        controller, &QLowEnergyController::stateChanged, [](QLowEnergyController::ControllerState state) {
            return state == QLowEnergyController::ConnectedState || state == QLowEnergyController::UnconnectedState;
        });
    controller->connectToDevice();
    const auto outcome = co_await settled.wait(d->timers, kConnectTimeout);
    if (outcome && *outcome == QLowEnergyController::ConnectedState) co_return;
    // Copied out first, because forget hands the controller over for deletion. An empty reason, as
    // a plain timeout may leave, is replaced by a fixed text below.
    const auto reason = controller->errorString().toStdString();
    d->forget(address);
    throw PlatformError(qt_ble_error::kConnectionFailed, reason.empty() ? "Connection failed" : reason);
}

// Does nothing for an unknown device, so repeated calls are harmless. Otherwise it waits up to 10
// seconds for the link to go down and then forgets the controller whether or not the signal came.
QCoro::Task<void> QtBleRadio::disconnect(std::string device) {
    const auto address = canonicalDevice(device);
    const auto found = d->centrals.find(address);
    if (found == d->centrals.end() || found->second.controller == nullptr) co_return;
    auto* controller = found->second.controller;
    if (controller->state() != QLowEnergyController::UnconnectedState) {
        NextEmission gone(controller, &QLowEnergyController::disconnected);
        controller->disconnectFromDevice();
        co_await gone.wait(d->timers, kQtDisconnectLimit);
    }
    d->forget(address);
}

QCoro::Task<void> QtBleRadio::disconnectNow(std::string device) { return disconnect(std::move(device)); }

bool QtBleRadio::isConnected(const std::string& device) const {
    const auto found = d->centrals.find(canonicalDevice(device));
    return found != d->centrals.end() && found->second.controller != nullptr &&
           qtConnectedState(found->second.controller->state());
}

// Runs in two stages: first the list of service UUIDs, then the details of one service after
// another. The 30-second limit applies to each wait on its own, so a device with three
// unresponsive services can take up to 30 + 3 x 30 = 120 seconds.
QCoro::Task<std::vector<BleServiceInfo>> QtBleRadio::discoverServices(std::string device) {
    const auto address = canonicalDevice(device);
    auto* controller = d->requireConnected(address).controller;
    NextEmission discovered(
        controller, &QLowEnergyController::stateChanged, [](QLowEnergyController::ControllerState state) {
            return state == QLowEnergyController::DiscoveredState || state == QLowEnergyController::UnconnectedState;
        });
    controller->discoverServices();
    const auto outcome = co_await discovered.wait(d->timers, kQtServiceDiscoveryLimit);
    if (!outcome || *outcome != QLowEnergyController::DiscoveredState) {
        throw PlatformError(qt_ble_error::kConnectionFailed, "Service discovery failed");
    }
    std::vector<BleServiceInfo> services;
    for (const auto& uuid : controller->services()) {
        auto* service = controller->createServiceObject(uuid, controller);
        if (service == nullptr) continue;
        const auto serviceUuid = qtUuidText(uuid);
        NextEmission details(service, &QLowEnergyService::stateChanged, [](QLowEnergyService::ServiceState state) {
            return state == QLowEnergyService::RemoteServiceDiscovered || state == QLowEnergyService::InvalidService;
        });
        service->discoverDetails();
        const auto state = co_await details.wait(d->timers, kQtServiceDiscoveryLimit);
        // A service whose details fail or time out is left out of the result and of the lookup
        // map; the remaining services are still read.
        if (!state || *state != QLowEnergyService::RemoteServiceDiscovered) continue;
        QObject::connect(service, &QLowEnergyService::characteristicChanged, this,
                         [this, address](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
                             const Bytes bytes(value.begin(), value.end());
                             Q_EMIT valueReceived(address, qtUuidText(characteristic.uuid()), bytes);
                         });
        BleServiceInfo info{serviceUuid, {}};
        for (const auto& characteristic : service->characteristics()) {
            const auto properties = characteristic.properties();
            info.characteristics.push_back(BleCharacteristicInfo{
                qtUuidText(characteristic.uuid()), properties.testFlag(QLowEnergyCharacteristic::Notify),
                properties.testFlag(QLowEnergyCharacteristic::Write),
                properties.testFlag(QLowEnergyCharacteristic::WriteNoResponse)});
        }
        // Looked up again instead of kept from the start, because a disconnect during one of the
        // waits above may have erased the entry.
        if (const auto central = d->centrals.find(address); central != d->centrals.end()) {
            central->second.services[serviceUuid] = service;
        }
        services.push_back(std::move(info));
    }
    co_return services;
}

QCoro::Task<std::optional<int>> QtBleRadio::requestMtu(std::string device, int mtu) {
    (void)mtu;
    // BlueZ negotiates the MTU itself; it is read once connected.
    const auto negotiated = d->requireConnected(canonicalDevice(device)).controller->mtu();
    // Qt gives -1 while the MTU is not known, which becomes none here; a positive value such as
    // 517 is passed on.
    co_return negotiated > 0 ? std::optional<int>(negotiated) : std::nullopt;
}

QCoro::Task<void> QtBleRadio::subscribe(std::string device, std::string service, std::string characteristic) {
    auto* object = d->service(canonicalDevice(device), service);
    const auto found = object->characteristic(qtUuid(characteristic));
    const auto configuration = found.clientCharacteristicConfiguration();
    // Qt returns an invalid object instead of failing when the characteristic, or its
    // configuration descriptor, does not exist. Without that descriptor notifications cannot be
    // switched on.
    if (!found.isValid() || !configuration.isValid()) {
        throw PlatformError(qt_ble_error::kNoSuchAttribute, "No such characteristic");
    }
    // The two bytes 01 00 are the little-endian value 1, the bit that turns notifications on.
    // Incoming values then arrive through the handler that discoverServices connected.
    object->writeDescriptor(configuration, QByteArray::fromHex("0100"));
    co_return;
}

QCoro::Task<void> QtBleRadio::writeWithoutResponse(std::string device, std::string service, std::string characteristic,
                                                   Bytes value) {
    auto* object = d->service(canonicalDevice(device), service);
    const auto found = object->characteristic(qtUuid(characteristic));
    if (!found.isValid()) throw PlatformError(qt_ble_error::kNoSuchAttribute, "No such characteristic");
    const QByteArray bytes(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    // No answer comes back for this kind of write, so the end of the task means that the value was
    // handed to Qt, not that the peer received it.
    object->writeCharacteristic(found, bytes, QLowEnergyService::WriteWithoutResponse);
    co_return;
}

bool QtBleRadio::peripheralReady() const { return false; }

std::vector<std::string> QtBleRadio::registeredServices() const { return {}; }

// The unreachable co_return is what makes this a coroutine. Without it the error would be thrown
// straight at the call instead of being stored in the task and raised when the caller awaits it.
// The other refused peripheral calls work the same way.
QCoro::Task<void> QtBleRadio::addService(BleServiceInfo) {
    refusePeripheral();
    co_return;
}

QCoro::Task<void> QtBleRadio::removeService(std::string) {
    refusePeripheral();
    co_return;
}

QCoro::Task<void> QtBleRadio::startAdvertising(std::vector<std::string>) {
    refusePeripheral();
    co_return;
}

// Completes instead of refusing: startAdvertising never succeeds here, so there is nothing to stop
// and a general shutdown can call this freely.
QCoro::Task<void> QtBleRadio::stopAdvertising() { co_return; }

std::vector<std::string> QtBleRadio::subscribedCentrals(const std::string&) const { return {}; }

std::optional<int> QtBleRadio::maximumNotifyLength(const std::string&) const { return std::nullopt; }

QCoro::Task<void> QtBleRadio::notify(std::string, Bytes, std::optional<std::string>) {
    refusePeripheral();
    co_return;
}

void QtBleRadio::setWriteRequestHandler(BleWriteRequestHandler handler) {
    // Kept for the contract; without a peripheral role no write arrives.
    d->writeHandler = std::move(handler);
}

// Ties the backend to this radio for the build that includes it. The backend takes ownership of
// the radio; the timer factory is only borrowed by both and must outlive them.
std::unique_ptr<UniversalBleBackend> UniversalBleBackend::forPlatform(TimerFactory& timers, ProtocolClockFunction now) {
    return std::make_unique<UniversalBleBackend>(std::make_unique<QtBleRadio>(timers), timers, std::move(now));
}

}  // namespace ulvox
