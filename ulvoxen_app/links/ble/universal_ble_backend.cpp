// The Bluetooth backend's coordinator: set-up, availability, routing of the
// peripheral callbacks, the Bitchat operations and disposal.
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/links/ble/bitchat_peripheral_host.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_central_connections.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/links/ble/ble_scanner.h"

namespace ulvox {

namespace {

// Must be called from inside a catch block, because it describes the exception being handled at
// that moment.
void logIgnored(const char* what) {
    qCDebug(lcBluetooth) << what << describeException(std::current_exception()).c_str();
}

}  // namespace

// The core is built over the radio and the companions over the core, which works because the
// members are declared in that order. No radio signal is connected yet; the first capabilities()
// call does that.
UniversalBleBackend::UniversalBleBackend(std::unique_ptr<BleRadio> radio, TimerFactory& timers,
                                         ProtocolClockFunction now, BitchatAdvertisingChannel* bitchatChannel)
    : m_radio(std::move(radio)),
      m_core(std::make_unique<BleBackendCore>(*m_radio, timers, std::move(now))),
      m_scanner(std::make_unique<BleScanner>(*m_core)),
      m_centrals(std::make_unique<BleCentralConnections>(*m_core)),
      m_ownPeripheral(std::make_unique<BleOwnPeripheral>(*m_core)),
      m_bitchatChannel(bitchatChannel) {}

// Teardown runs against the order of construction. The host goes first because its context refers
// to both the own peripheral and the core, the companions go before the core they refer to, and
// the radio, declared first, is destroyed last.
UniversalBleBackend::~UniversalBleBackend() {
    m_core->markGone();
    // Nothing the radio still reports reaches the companions from here on.
    QObject::disconnect(m_radio.get(), nullptr, &m_core->events(), nullptr);
    // The write handler is a callback that captures this, not a signal connection, so the
    // disconnect above does not remove it.
    m_radio->setWriteRequestHandler({});
    m_host.reset();
    m_ownPeripheral.reset();
    m_centrals.reset();
    m_scanner.reset();
    m_core.reset();
}

BleRadio& UniversalBleBackend::radio() { return *m_radio; }

BleEventStream& UniversalBleBackend::events() { return m_core->events(); }

bool UniversalBleBackend::isDisposed() const { return m_core->isDisposed(); }

std::uint64_t UniversalBleBackend::radioGeneration() const { return m_core->radioGeneration(); }

std::string UniversalBleBackend::canonical(const std::string& device) const { return m_radio->canonicalDevice(device); }

// Besides answering, the first call wires up the radio. Until it has been made, no scan result,
// state change or peripheral callback reaches the backend. After disposal it still answers but
// connects nothing.
BleCapabilities UniversalBleBackend::capabilities() {
    const auto radioCapabilities = m_radio->capabilities();
    m_ownPeripheral->setTargetedNotify(radioCapabilities.targetedNotify);
    if (!m_initialized && !m_core->isDisposed()) {
        // Set so that later calls skip setUp(); connecting the signals twice would deliver each
        // scan result and state change twice.
        m_initialized = true;
        setUp(radioCapabilities.peripheral);
    }
    BleCapabilities capabilities;
    capabilities.supportsPeripheral = radioCapabilities.peripheral;
    capabilities.addressesOneCentral = radioCapabilities.targetedNotify;
    return capabilities;
}

void UniversalBleBackend::setUp(bool peripheral) {
    auto* radio = m_radio.get();
    // All connections use the event stream as their context object, so a single disconnect between
    // the radio and that object removes them together, both in disposeSteps() and in the
    // destructor.
    auto* context = &m_core->events();
    QObject::connect(radio, &BleRadio::scanResult, context,
                     [this](const BleScanResult& result) { m_scanner->handleResult(result); });
    QObject::connect(radio, &BleRadio::stateChanged, context, [this](BleRadioState state) { onRadioState(state); });
    // Without the peripheral role no write handler is installed, and m_peripheralCallbacks stays
    // false so that disposal leaves the handler alone.
    if (!peripheral) return;
    m_peripheralCallbacks = true;
    QObject::connect(radio, &BleRadio::subscriptionChanged, context,
                     [this](const std::string& device, const std::string& characteristic, bool subscribed) {
                         onSubscriptionChanged(device, characteristic, subscribed);
                     });
    QObject::connect(
        radio, &BleRadio::peripheralConnectionChanged, context,
        [this](const std::string& device, bool connected) { onPeripheralConnectionChanged(device, connected); });
    QObject::connect(radio, &BleRadio::advertisingFailed, context, [this] { m_ownPeripheral->markInactive(); });
    radio->setWriteRequestHandler([this](const BleWriteRequest& request) { return onWriteRequest(request); });
}

BleAvailability UniversalBleBackend::availability() { return bleAvailabilityOf(m_radio->state()); }

// The clean-up comes before the event, so a listener told that Bluetooth went away already finds
// the subscribers forgotten and the own peripheral inactive. The central disconnects may still be
// running. A return to powered on only publishes the event; nothing is restarted here.
void UniversalBleBackend::onRadioState(BleRadioState state) {
    if (state != BleRadioState::poweredOn) {
        m_core->advanceRadioGeneration();
        if (m_host) m_host->retire();
        m_ownPeripheral->markInactive();
        m_ownPeripheral->forgetSubscribers();
        m_centrals->disconnectAllInBackground();
    }
    m_core->publish(BleEvent::availabilityChanged(bleAvailabilityOf(state)));
}

// The returned number is the radio's answer to the writing central. UUIDs are compared in lower
// case because the radio's spelling may differ from the constants. A Bitchat write without a host
// gets the same error as a write to an unknown characteristic.
int UniversalBleBackend::onWriteRequest(const BleWriteRequest& request) {
    const auto characteristic = bleLowerCase(request.characteristic);
    if (characteristic == ble_gatt::kBitchatCharacteristic) {
        return m_host ? m_host->receive(request.device, request.offset, request.value)
                      : ble_gatt::kInvalidAttributeValueLength;
    }
    if (characteristic == ble_gatt::kOwnCharacteristic) return m_ownPeripheral->acceptWrite(request);
    return ble_gatt::kInvalidAttributeValueLength;
}

void UniversalBleBackend::onSubscriptionChanged(const std::string& device, const std::string& characteristic,
                                                bool subscribed) {
    const auto uuid = bleLowerCase(characteristic);
    if (uuid == ble_gatt::kOwnCharacteristic) {
        m_ownPeripheral->subscriptionChanged(device, subscribed);
    } else if (uuid == ble_gatt::kBitchatCharacteristic) {
        // Without a host a Bitchat subscription is dropped, not kept for a host created later.
        if (m_host) m_host->subscription(device, subscribed);
    }
}

void UniversalBleBackend::onPeripheralConnectionChanged(const std::string& device, bool connected) {
    // Only the loss of a connection matters here; a central becomes known through its
    // subscription. One connection can carry both protocols and may end without an unsubscribe, so
    // both sides are told.
    if (connected) return;
    if (m_host) m_host->subscription(device, false);
    m_ownPeripheral->centralDisconnected(device);
}

QCoro::Task<void> UniversalBleBackend::startScan() { return m_scanner->start(); }

QCoro::Task<void> UniversalBleBackend::stopScan() { return m_scanner->stop(); }

QCoro::Task<void> UniversalBleBackend::startPeripheral() { return m_ownPeripheral->start(); }

QCoro::Task<void> UniversalBleBackend::stopPeripheral() {
    const auto life = m_core->life();
    if (m_host) {
        // C++ does not allow co_await inside a catch block, so the failure is stored and the
        // further awaiting is done after it. The other coroutines here that await after a failure
        // do the same.
        std::exception_ptr failure;
        try {
            co_await stopBitchatPeripheral(false);
        } catch (...) {
            failure = std::current_exception();
        }
        bleRequireAlive(life);
        if (failure) {
            // A failed host stop leaves without reaching the own peripheral's stop() below, so
            // advertising is at least asked to stop here. An error from that attempt is only
            // logged, and the caller receives the first failure.
            try {
                auto stopping = m_core->peripheralCommand(m_radio->stopAdvertising());
                co_await stopping;
            } catch (...) {
                logIgnored("advertising stop after a failed Bitchat stop failed:");
            }
            std::rethrow_exception(failure);
        }
    }
    co_await m_ownPeripheral->stop();
}

QCoro::Task<void> UniversalBleBackend::connect(std::string device) {
    // The own protocol passes a predicate that always holds, where connectBitchat() passes on its
    // caller's.
    return m_centrals->connect(canonical(device), BleProtocol::ulvox, [] { return true; });
}

QCoro::Task<void> UniversalBleBackend::disconnect(std::string device, BleRole role) {
    // For the peripheral role this does nothing: a central that connected to this device is not
    // disconnected from here.
    if (role == BleRole::peripheral) co_return;
    co_await m_centrals->disconnect(canonical(device));
}

QCoro::Task<void> UniversalBleBackend::send(std::string device, BleRole role, Bytes bytes) {
    auto canonicalDevice = canonical(device);
    // This check ignores the role: a device held as a Bitchat connection is refused even when the
    // caller wants to write to it as a subscriber.
    if (m_centrals->isBitchat(canonicalDevice)) throw StateError(kOriginalWriterOtherDomain);
    // A foreign Bitchat client is not the own protocol's to write to; a
    // device of this system subscribed to both shares its connection.
    if (role == BleRole::peripheral && m_host && m_host->client(canonicalDevice) &&
        !m_ownPeripheral->hasSubscriber(canonicalDevice)) {
        throw StateError(kOriginalClientOtherDomain);
    }
    if (role == BleRole::central) {
        co_await m_centrals->send(std::move(canonicalDevice), std::move(bytes));
    } else {
        co_await m_ownPeripheral->send(std::move(canonicalDevice), std::move(bytes));
    }
}

QCoro::Task<int> UniversalBleBackend::maximumPacketLength(std::string device, BleRole role) {
    const auto canonicalDevice = canonical(device);
    co_return role == BleRole::central ? m_centrals->packetLength(canonicalDevice)
                                       : m_ownPeripheral->packetLength(canonicalDevice);
}

bool UniversalBleBackend::hasPeripheralSubscription(const std::string& device) {
    return m_ownPeripheral->hasSubscriber(canonical(device));
}

BleScanPower UniversalBleBackend::scanPower() const { return m_scanner->scanPower(); }

void UniversalBleBackend::setScanPower(BleScanPower power) { m_scanner->setScanPower(power); }

bool UniversalBleBackend::bitchatDiscovery() const { return m_scanner->bitchatDiscovery(); }

void UniversalBleBackend::setBitchatDiscovery(bool on) { m_scanner->setBitchatDiscovery(on); }

// A refusal is not stored, so the caller can release the Bitchat connection or host and call
// again. Once disposal has begun, each further call gets the same shared result and the steps run
// once.
SharedResult<void> UniversalBleBackend::dispose() {
    if (m_disposal) return *m_disposal;
    if (m_centrals->hasBitchatConnection() || m_host) {
        return SharedResult<void>::failed(StateError(kOriginalForeignReservations));
    }
    m_disposal = SharedResult<void>::fromTask(disposeSteps());
    return *m_disposal;
}

// A failed disconnect, scan stop or advertising stop is logged so that the later steps still run.
// The life checks after the awaits stand outside the try blocks, so what they throw ends the
// coroutine instead of being logged as a failed step.
QCoro::Task<void> UniversalBleBackend::disposeSteps() {
    const auto life = m_core->life();
    m_core->markDisposed();
    for (const auto& device : m_centrals->ownedDevices()) {
        try {
            co_await m_centrals->disconnect(device);
        } catch (...) {
            logIgnored("disconnect during disposal failed:");
        }
        bleRequireAlive(life);
    }
    co_await m_centrals->settleDisconnects();
    bleRequireAlive(life);
    try {
        co_await m_scanner->stop();
    } catch (...) {
        logIgnored("scan stop during disposal failed:");
    }
    bleRequireAlive(life);
    // If capabilities() was never called, no handler was installed, so there is none to remove.
    if (m_initialized) {
        if (m_ownPeripheral->isActive()) {
            try {
                auto stopping = m_core->peripheralCommand(m_radio->stopAdvertising());
                co_await stopping;
            } catch (...) {
                logIgnored("advertising stop during disposal failed:");
            }
            bleRequireAlive(life);
        }
        if (m_peripheralCallbacks) m_radio->setWriteRequestHandler({});
    }
    // The radio is cut off before the event stream closes; otherwise a late scan result or state
    // change could still try to publish into it.
    QObject::disconnect(m_radio.get(), nullptr, &m_core->events(), nullptr);
    m_ownPeripheral->forgetSubscribers();
    m_core->events().close();
    co_await m_core->tasks().close();
}

QCoro::Task<bool> UniversalBleBackend::startBitchatPeripheral(BleOwnerPredicate current) {
    if (m_bitchatChannel == nullptr || m_core->isDisposed()) co_return false;
    // A second start does not replace the host: the new predicate is dropped and the caller learns
    // whether the existing host is still current.
    if (m_host) co_return m_host->current();
    if (!m_radio->capabilities().peripheral || !m_ownPeripheral->isActive()) co_return false;
    const auto life = m_core->life();
    BitchatHostContext context{*m_core, *m_ownPeripheral, *m_bitchatChannel,
                               [this](const BitchatPeripheralHost& host) { return m_host.get() == &host; }};
    auto host = std::make_shared<BitchatPeripheralHost>(std::move(context), std::move(current));
    // Installed before opening is awaited, so that writes and subscriptions arriving meanwhile
    // reach it and a second start finds it.
    m_host = host;
    std::exception_ptr failure;
    try {
        co_await host->service().open();
    } catch (...) {
        failure = std::current_exception();
    }
    bleRequireAlive(life);
    if (!failure) co_return host->current();
    qCWarning(lcBluetooth) << "Bitchat peripheral did not open:" << describeException(failure).c_str();
    try {
        const SharedResult<void> closing = host->close(false);
        co_await closing;
    } catch (...) {
        logIgnored("closing a Bitchat peripheral that did not open failed:");
    }
    bleRequireAlive(life);
    // The host is let go only when its service really closed. Otherwise it stays installed, so
    // stopBitchatPeripheral() can try again and dispose() keeps refusing. The comparison protects
    // a different host installed during the await.
    if (host->serviceClosed() && m_host == host) m_host.reset();
    co_return false;
}

QCoro::Task<void> UniversalBleBackend::stopBitchatPeripheral(bool retry) {
    if (!m_host) co_return;
    const auto life = m_core->life();
    // The local copy keeps the host alive across the await, even if m_host is reset meanwhile.
    const auto host = m_host;
    std::exception_ptr failure;
    try {
        const SharedResult<void> closing = host->close(retry);
        co_await closing;
    } catch (...) {
        failure = std::current_exception();
    }
    bleRequireAlive(life);
    // Done before the rethrow, so a host whose service closed is dropped even when closing
    // reported an error.
    if (host->serviceClosed() && m_host == host) m_host.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> UniversalBleBackend::connectBitchat(std::string device, BleOwnerPredicate current) {
    return m_centrals->connect(canonical(device), BleProtocol::bitchat, std::move(current));
}

QCoro::Task<void> UniversalBleBackend::acceptBitchat(std::string device, BleOwnerPredicate current) {
    if (!m_host) throw StateError(kForeignPeripheralUnavailable);
    const auto host = m_host;
    co_await host->accept(canonical(device), std::move(current));
}

QCoro::Task<void> UniversalBleBackend::disconnectBitchat(std::string device, BleRole role) {
    if (role == BleRole::central) {
        co_await m_centrals->disconnectBitchat(canonical(device));
        co_return;
    }
    // A missing host or client counts as already disconnected, whereas sendBitchat() throws for
    // the same case.
    if (!m_host) co_return;
    const auto client = m_host->client(canonical(device));
    if (!client) co_return;
    // The argument is true only if an earlier close of this client failed, much as
    // stopBitchatPeripheral() hands its retry flag to the host.
    const SharedResult<void> closing = client->close(client->closeFailed());
    co_await closing;
}

QCoro::Task<void> UniversalBleBackend::sendBitchat(std::string device, BleRole role, Bytes bytes) {
    auto canonicalDevice = canonical(device);
    if (role == BleRole::central) {
        co_await m_centrals->sendBitchat(std::move(canonicalDevice), std::move(bytes));
        co_return;
    }
    // No host and no such client both give null here and so end in the same error.
    const auto client = m_host ? m_host->client(canonicalDevice) : nullptr;
    if (!client) throw StateError(kOriginalForeignClientUnavailable);
    co_await client->send(std::move(bytes));
}

QCoro::Task<int> UniversalBleBackend::maximumBitchatPacketLength(std::string device, BleRole role) {
    const auto canonicalDevice = canonical(device);
    if (role == BleRole::central) co_return m_centrals->bitchatPacketLength(canonicalDevice);
    const auto client = m_host ? m_host->client(canonicalDevice) : nullptr;
    if (!client) throw StateError(kOriginalForeignClientUnavailable);
    co_return co_await client->maximumPacketLength();
}

}  // namespace ulvox
