// Central connections of the Bluetooth backend: ownership, start-up,
// clearing, disconnects and the writes of both protocols.
#include "ulvoxen_app/links/ble/ble_central_connections.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_log.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

namespace {

// Keeps at most one central connection per device in m_owned and takes it through connecting,
// service discovery, the MTU request and the subscription before it publishes ready. A Bitchat
// connect to a device whose own connection is ready becomes a Rider on that connection. Coroutines
// check the life flag after a wait, then compare attempt pointers, because a disconnect or a newer
// connect may have run meanwhile. Disconnects in flight sit in m_disconnecting, where connects
// wait for them and further disconnects join them. m_protocols can outlast m_owned: it keeps a
// Bitchat address claimed until its disconnect succeeds.
constexpr int kCentralDefaultPacketLength = 20;

// Disconnects a Qt connection when it leaves scope, whatever way.
class CentralConnectionGuard {
public:
    explicit CentralConnectionGuard(QMetaObject::Connection connection) : m_connection(std::move(connection)) {}
    ~CentralConnectionGuard() { QObject::disconnect(m_connection); }
    // A copy's destructor would end the connection while the first guard still counts on it.
    CentralConnectionGuard(const CentralConnectionGuard&) = delete;
    CentralConnectionGuard& operator=(const CentralConnectionGuard&) = delete;

private:
    QMetaObject::Connection m_connection;
};

// An empty predicate counts as no, so a connect without an owner fails at its first ownership
// check.
bool centralOwnerWants(const BleOwnerPredicate& owner) {
    try {
        return owner && owner();
    } catch (...) {
        qCDebug(lcBluetooth) << "owner predicate failed:" << describeException(std::current_exception()).c_str();
        return false;
    }
}

}  // namespace

// One connect's record. Its address serves as its identity: a later connect to the same device
// makes a new object, so a coroutine still holding the old one finds that it no longer owns the
// connection.
struct BleCentralConnections::Attempt {
    BleProtocol protocol = BleProtocol::ulvox;
    BleOwnerPredicate owner;
    std::string service;
    std::string characteristic;
    // The stream subscriptions of the attempt, cancelled when it is cleared.
    bool watchingState = false;
    bool watchingValues = false;
    // The connection's ready event has been emitted.
    bool ready = false;
};

// Bitchat's use of an own connection that is already up. An ended rider can stay in m_riders until
// disconnectBitchat takes it out, and while it is there no second rider can join the connection.
struct BleCentralConnections::Rider {
    BleOwnerPredicate owner;
    // The own connection it rides on.
    std::shared_ptr<Attempt> own;
    bool ready = false;
    bool ended = false;
};

BleCentralConnections::BleCentralConnections(BleBackendCore& core) : m_core(core) {
    auto& radio = m_core.radio();
    // The event stream is the context object, so Qt drops the connection with the stream. The
    // lambda holds `this`, which is why the destructor disconnects too.
    QObject::connect(&radio, &BleRadio::connectionChanged, &m_core.events(),
                     [this](const std::string& device, bool connected) { onConnectionChanged(device, connected); });
    QObject::connect(&radio, &BleRadio::valueReceived, &m_core.events(),
                     [this](const std::string& device, const std::string& characteristic, const Bytes& value) {
                         onValueReceived(device, characteristic, value);
                     });
}

BleCentralConnections::~BleCentralConnections() {
    // With nullptr for the slot, Qt removes each connection from this signal to the event stream,
    // including one that disconnectBitchatCentral has made.
    QObject::disconnect(&m_core.radio(), &BleRadio::connectionChanged, &m_core.events(), nullptr);
    QObject::disconnect(&m_core.radio(), &BleRadio::valueReceived, &m_core.events(), nullptr);
}

bool BleCentralConnections::ownsConnection(const std::string& device, const std::shared_ptr<Attempt>& attempt) const {
    const auto recorded = [this, &device, &attempt] {
        if (m_core.isDisposed()) return false;
        const auto found = m_owned.find(device);
        return found != m_owned.end() && found->second == attempt;
    };
    // The record is checked before the owner is asked, so that no owner is asked about an attempt
    // that has already been replaced.
    if (!recorded()) return false;
    if (!centralOwnerWants(attempt->owner)) return false;
    // The predicate may have changed what it asked about.
    return recorded();
}

void BleCentralConnections::requireCurrent(const std::string& device, const std::shared_ptr<Attempt>& attempt) const {
    if (!ownsConnection(device, attempt)) throw StateError(kBleConnectionRetired);
}

// Stricter than ownsConnection: a device that is being disconnected, or whose address is not
// claimed for Bitchat, is refused as well.
bool BleCentralConnections::foreignCentralCurrent(const std::string& device, const std::shared_ptr<Attempt>& attempt) {
    const auto holds = [this, &device, &attempt] {
        if (m_core.isDisposed() || m_disconnecting.contains(device)) return false;
        const auto found = m_owned.find(device);
        return found != m_owned.end() && found->second == attempt;
    };
    if (!holds() || !isBitchat(device)) return false;
    if (!centralOwnerWants(attempt->owner)) return false;
    return holds();
}

// Reads the address claim and not the attempt, so it stays true after clear has removed a Bitchat
// attempt, until the disconnect succeeds.
bool BleCentralConnections::isBitchat(const std::string& device) const {
    const auto found = m_protocols.find(device);
    return found != m_protocols.end() && found->second == BleProtocol::bitchat;
}

// Riders do not count here, since the attempt they ride on belongs to the own protocol.
bool BleCentralConnections::hasBitchatConnection() const {
    return std::any_of(m_owned.begin(), m_owned.end(),
                       [](const auto& entry) { return entry.second->protocol == BleProtocol::bitchat; });
}

// Returns a copy, so that a caller can disconnect the devices in a loop while m_owned changes.
std::vector<std::string> BleCentralConnections::ownedDevices() const {
    std::vector<std::string> devices;
    devices.reserve(m_owned.size());
    for (const auto& [device, attempt] : m_owned) devices.push_back(device);
    return devices;
}

// Falls back to 20 bytes before the MTU request has been settled and after clear.
int BleCentralConnections::packetLength(const std::string& device) const {
    const auto found = m_packetLengths.find(device);
    return found == m_packetLengths.end() ? kCentralDefaultPacketLength : found->second;
}

QCoro::Task<void> BleCentralConnections::connect(std::string device, BleProtocol protocol, BleOwnerPredicate owner) {
    const auto life = m_core.life();
    // Looks the device up afresh after each wait: the old iterator may be invalid by then, and
    // another disconnect of the same device may have begun.
    for (auto pending = m_disconnecting.find(device); pending != m_disconnecting.end();
         pending = m_disconnecting.find(device)) {
        const SharedResult<void> disconnecting = pending->second;
        try {
            co_await disconnecting;
        } catch (...) {
            // The disconnect's own caller sees its failure; this one looks again.
        }
        bleRequireAlive(life);
    }
    m_core.throwIfDisposed();
    // A claim without an attempt is what a failed Bitchat disconnect leaves behind. Neither
    // protocol may connect until disconnectBitchat has been repeated with success.
    if (isBitchat(device) && !m_owned.contains(device)) throw StateError(kOriginalForeignCloseOwnsAddress);
    if (const auto found = m_owned.find(device); found != m_owned.end()) {
        // A second own connect returns at once, even if the first is still starting, and its
        // predicate is dropped; the first attempt's ready event serves both.
        if (found->second->protocol == BleProtocol::ulvox && protocol == BleProtocol::ulvox) co_return;
        // Only a Bitchat request gets this far with an own attempt on record. It may ride once
        // that attempt is ready and has no rider; during start-up it is refused below.
        if (found->second->protocol == BleProtocol::ulvox && found->second->ready && !m_riders.contains(device)) {
            co_await ride(device, found->second, std::move(owner));
            co_return;
        }
        throw StateError(kOriginalBleAddressOwned);
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->protocol = protocol;
    attempt->owner = std::move(owner);
    attempt->service = protocol == BleProtocol::ulvox ? ble_gatt::kOwnService : ble_gatt::kBitchatService;
    attempt->characteristic =
        protocol == BleProtocol::ulvox ? ble_gatt::kOwnCharacteristic : ble_gatt::kBitchatCharacteristic;
    // Recorded before the first wait, so that a connect arriving meanwhile sees the address as
    // taken, and because connectSteps begins by checking this very entry.
    m_owned[device] = attempt;
    m_protocols[device] = protocol;

    // The failure is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the clean-up has to wait.
    std::exception_ptr failure;
    try {
        co_await connectSteps(device, attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    bleRequireAlive(life);
    const auto found = m_owned.find(device);
    // A newer attempt's connection is left alone. A missing entry still needs the disconnect: a
    // drop during start-up clears the attempt, but a Bitchat claim on the address would remain.
    // The caller gets the connect's failure, not that of the clean-up.
    if (found == m_owned.end() || found->second == attempt) {
        try {
            co_await disconnect(device);
        } catch (...) {
            qCDebug(lcBluetooth) << "disconnect after a failed connect failed:"
                                 << describeException(std::current_exception()).c_str();
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> BleCentralConnections::connectSteps(std::string device, std::shared_ptr<Attempt> attempt) {
    const auto life = m_core.life();
    auto& radio = m_core.radio();
    requireCurrent(device, attempt);
    // Set before the radio connects, so that a drop during the later steps is noticed and clears
    // the attempt.
    attempt->watchingState = true;
    co_await radio.connect(device);
    bleRequireAlive(life);
    requireCurrent(device, attempt);
    const auto services = co_await radio.discoverServices(device);
    bleRequireAlive(life);
    requireCurrent(device, attempt);
    // The characteristic must sit in the wanted service and offer both notifications and writes
    // without response, as data comes in by the one and goes out by the other. UUIDs are lowered
    // first because the comparison is case-sensitive.
    const bool usable = std::any_of(services.begin(), services.end(), [&attempt](const BleServiceInfo& service) {
        return bleLowerCase(service.uuid) == attempt->service &&
               std::any_of(service.characteristics.begin(), service.characteristics.end(),
                           [&attempt](const BleCharacteristicInfo& characteristic) {
                               return bleLowerCase(characteristic.uuid) == attempt->characteristic &&
                                      characteristic.notify && characteristic.writeWithoutResponse;
                           });
    });
    if (!usable) {
        if (attempt->protocol == BleProtocol::bitchat) throw BitchatGattUnavailable();
        throw StateError(kMissingOriginalBleService);
    }
    std::optional<int> mtu;
    try {
        auto asking = radio.requestMtu(device, ble_gatt::kRequestedMtu);
        mtu = co_await asking;
    } catch (...) {
        // The connection works with 20-byte packets.
        qCDebug(lcBluetooth) << "MTU request failed:" << describeException(std::current_exception()).c_str();
    }
    bleRequireAlive(life);
    requireCurrent(device, attempt);
    // What is left of the MTU after the header is kept within 20 to 512: a rest of 12 becomes 20,
    // one of 180 stays, and one of 600 becomes 512.
    m_packetLengths[device] = mtu ? std::clamp(*mtu - ble_gatt::kAttHeader, 20, 512) : kCentralDefaultPacketLength;
    // Set before subscribing, so that a value arriving before the subscription returns is not
    // lost. Its data event then comes ahead of the ready event.
    attempt->watchingValues = true;
    auto subscribing = radio.subscribe(device, attempt->service, attempt->characteristic);
    co_await subscribing;
    bleRequireAlive(life);
    requireCurrent(device, attempt);
    // Set before the event goes out, so that a listener asking for a Bitchat connection from
    // inside it can ride at once.
    attempt->ready = true;
    m_core.publish(BleEvent::ready(device, BleRole::central, attempt->protocol));
}

bool BleCentralConnections::hasRider(const std::string& device) const { return m_riders.contains(device); }

bool BleCentralConnections::riderCurrent(const std::string& device, const std::shared_ptr<Rider>& rider) const {
    const auto holds = [this, &device, &rider] {
        if (m_core.isDisposed() || rider->ended || m_disconnecting.contains(device)) return false;
        const auto found = m_riders.find(device);
        const auto own = m_owned.find(device);
        // The rider must still sit on the attempt it started with. After a reconnect the device
        // has a new attempt, and a rider of the old one is no longer current.
        return found != m_riders.end() && found->second == rider && own != m_owned.end() && own->second == rider->own;
    };
    if (!holds() || !centralOwnerWants(rider->owner)) return false;
    return holds();
}

QCoro::Task<void> BleCentralConnections::ride(std::string device, std::shared_ptr<Attempt> own,
                                              BleOwnerPredicate owner) {
    const auto life = m_core.life();
    auto& radio = m_core.radio();
    auto rider = std::make_shared<Rider>();
    rider->owner = std::move(owner);
    rider->own = std::move(own);
    // Entered before the first wait, so that a second Bitchat connect is refused meanwhile and
    // endRider can reach this one if the own connection drops.
    m_riders[device] = rider;
    const auto require = [this, &device, &rider] {
        if (!riderCurrent(device, rider)) throw StateError(kBleConnectionRetired);
    };
    std::exception_ptr failure;
    try {
        require();
        const auto services = co_await radio.discoverServices(device);
        bleRequireAlive(life);
        require();
        const bool usable = std::any_of(services.begin(), services.end(), [](const BleServiceInfo& service) {
            return bleLowerCase(service.uuid) == ble_gatt::kBitchatService &&
                   std::any_of(service.characteristics.begin(), service.characteristics.end(),
                               [](const BleCharacteristicInfo& characteristic) {
                                   return bleLowerCase(characteristic.uuid) == ble_gatt::kBitchatCharacteristic &&
                                          characteristic.notify && characteristic.writeWithoutResponse;
                               });
        });
        if (!usable) throw BitchatGattUnavailable();
        auto subscribing = radio.subscribe(device, ble_gatt::kBitchatService, ble_gatt::kBitchatCharacteristic);
        co_await subscribing;
        bleRequireAlive(life);
        require();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The connection stays the own protocol's; only the rider goes.
        if (*life) {
            const auto found = m_riders.find(device);
            // The entry is compared first, because disconnectBitchat may have removed this rider
            // during a wait and another may have taken its place.
            if (found != m_riders.end() && found->second == rider) m_riders.erase(found);
        }
        std::rethrow_exception(failure);
    }
    rider->ready = true;
    m_core.publish(BleEvent::ready(device, BleRole::central, BleProtocol::bitchat));
}

// A disconnected event goes out only if a ready event did. The rider is marked as ended first, so
// that a listener writing from inside the event is turned away.
void BleCentralConnections::endRider(const std::string& device) {
    const auto found = m_riders.find(device);
    if (found == m_riders.end() || found->second->ended) return;
    const auto rider = found->second;
    rider->ended = true;
    if (rider->ready) m_core.publish(BleEvent::disconnected(device, BleRole::central, BleProtocol::bitchat));
}

// With an owner given, clears only if that attempt is still the recorded one; with null, clears
// whatever is there. Safe to repeat. A Bitchat claim in m_protocols is left for runDisconnect to
// lift.
void BleCentralConnections::clear(const std::string& device, const std::shared_ptr<Attempt>& owner) {
    const auto found = m_owned.find(device);
    if (owner && (found == m_owned.end() || found->second != owner)) return;
    if (found != m_owned.end()) {
        const auto removed = found->second;
        m_owned.erase(found);
        removed->watchingState = false;
        removed->watchingValues = false;
        if (removed->protocol == BleProtocol::ulvox) endRider(device);
    }
    m_packetLengths.erase(device);
    if (const auto protocol = m_protocols.find(device);
        protocol != m_protocols.end() && protocol->second == BleProtocol::ulvox) {
        m_protocols.erase(protocol);
    }
}

void BleCentralConnections::onConnectionChanged(const std::string& device, bool connected) {
    if (connected) return;
    // A disconnect the backend asked for has already cleared the attempt, so only an unexpected
    // drop publishes an event here.
    const auto found = m_owned.find(device);
    if (found == m_owned.end()) return;
    const auto attempt = found->second;
    if (!attempt->watchingState || !ownsConnection(device, attempt)) return;
    m_core.publish(BleEvent::disconnected(device, BleRole::central, attempt->protocol));
    // Names the attempt, so that a newer one recorded by a listener during the event is kept.
    clear(device, attempt);
}

void BleCentralConnections::onValueReceived(const std::string& device, const std::string& characteristic,
                                            const Bytes& value) {
    if (characteristic == ble_gatt::kBitchatCharacteristic) {
        const auto rider = m_riders.find(device);
        // Once a rider is on record, Bitchat values are its own or nobody's: before it is ready
        // and after it has ended they are dropped, not passed on to the attempt below.
        if (rider != m_riders.end()) {
            const auto held = rider->second;
            if (held->ready && riderCurrent(device, held)) {
                m_core.publish(BleEvent::data(device, BleRole::central, BleProtocol::bitchat, value));
            }
            return;
        }
    }
    const auto found = m_owned.find(device);
    if (found == m_owned.end()) return;
    const auto& attempt = found->second;
    if (!attempt->watchingValues || characteristic != attempt->characteristic) return;
    if (!ownsConnection(device, attempt)) return;
    m_core.publish(BleEvent::data(device, BleRole::central, attempt->protocol, value));
}

QCoro::Task<void> BleCentralConnections::disconnect(std::string device) {
    if (const auto pending = m_disconnecting.find(device); pending != m_disconnecting.end()) {
        const SharedResult<void> joined = pending->second;
        co_await joined;
        co_return;
    }
    SharedResult<void> done;
    // Entered before the work starts, so that a connect or a second disconnect arriving during it
    // waits for this one.
    m_disconnecting.emplace(device, done);
    co_await runDisconnect(device, done);
    // runDisconnect does not throw the radio's failure but stores it in the result; this second
    // wait is what hands it to the caller.
    co_await done;
}

QCoro::Task<void> BleCentralConnections::runDisconnect(std::string device, SharedResult<void> done) {
    const auto life = m_core.life();
    // Read before clear, which erases the entry of an own connection.
    const auto protocol = m_protocols.find(device);
    const bool bitchat = protocol != m_protocols.end() && protocol->second == BleProtocol::bitchat;
    clear(device, nullptr);
    std::exception_ptr failure;
    try {
        if (bitchat) {
            co_await disconnectBitchatCentral(device);
        } else {
            // Bounded like every radio command the backend waits on, so
            // that a disconnect that never answers holds no connect and no
            // disposal; its failure is ignored as any other.
            auto disconnecting = bleBounded(m_core.timers(), kBleCommandLimit, m_core.radio().disconnect(device),
                                            kBleDisconnectTimedOut);
            co_await disconnecting;
        }
        if (*life) m_protocols.erase(device);
    } catch (...) {
        if (bitchat) {
            // The address stays the Bitchat side's until a disconnect succeeds.
            failure = std::current_exception();
        } else {
            qCDebug(lcBluetooth) << "disconnect failed:" << describeException(std::current_exception()).c_str();
        }
    }
    if (*life) {
        // Removed before the result settles, so that a connect woken by it finds the way free. The
        // comparison protects the entry of a later disconnect of the same device.
        const auto entry = m_disconnecting.find(device);
        if (entry != m_disconnecting.end() && entry->second.sameAs(done)) m_disconnecting.erase(entry);
    }
    // Settled even if the backend is gone by now, since joined callers may still be waiting.
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// Succeeds only once the radio has reported the connection gone, not merely taken the request,
// because success frees the address for a new connect. Request and report share one limit of 10
// seconds.
QCoro::Task<void> BleCentralConnections::disconnectBitchatCentral(std::string device) {
    const auto life = m_core.life();
    auto& radio = m_core.radio();
    auto& timers = m_core.timers();
    const auto deadline = timers.now() + kBleCommandLimit;
    SharedResult<void> gone;
    const auto onChange = [gone, device](const std::string& changed, bool connected) {
        if (!connected && changed == device) gone.complete();
    };
    // Watches before the request is made, so that a report arriving while the request still runs
    // is not missed.
    const CentralConnectionGuard watch(
        QObject::connect(&radio, &BleRadio::connectionChanged, &m_core.events(), onChange));
    const bool wasConnected = radio.isConnected(device);
    auto request = bleBounded(timers, kBleCommandLimit, radio.disconnectNow(device), kBleDisconnectTimedOut);
    co_await request;
    bleRequireAlive(life);
    // A device that was not connected would send no report, and waiting for one would only time
    // out.
    if (!wasConnected) co_return;
    // If the request took 4 seconds, 6 remain for the report; a deadline already passed gives 0
    // and not a negative wait.
    const auto remaining = std::max(std::chrono::milliseconds(0), deadline - timers.now());
    auto waited = withTimeout(timers, remaining, gone, kBleDisconnectTimedOut);
    co_await waited;
}

QCoro::Task<void> BleCentralConnections::send(std::string device, Bytes bytes) {
    auto writing = m_core.radio().writeWithoutResponse(std::move(device), ble_gatt::kOwnService,
                                                       ble_gatt::kOwnCharacteristic, std::move(bytes));
    co_await writing;
}

int BleCentralConnections::bitchatPacketLength(const std::string& device) {
    // A rider on record decides alone. Its limit is that of the own connection, since both share
    // one MTU.
    if (const auto rider = m_riders.find(device); rider != m_riders.end()) {
        if (!rider->second->ready || !riderCurrent(device, rider->second)) {
            throw StateError(kOriginalBitchatLinkUnavailable);
        }
        return packetLength(device);
    }
    const auto found = m_owned.find(device);
    if (found == m_owned.end() || !foreignCentralCurrent(device, found->second)) {
        throw StateError(kOriginalBitchatLinkUnavailable);
    }
    return packetLength(device);
}

// The two errors tell how far a write got: "unavailable" comes before the radio is asked,
// "retired" after the radio's write has finished but the connection has changed hands. A payload
// may equal the packet length: with the default, 20 bytes pass and 21 are refused.
QCoro::Task<void> BleCentralConnections::sendBitchat(std::string device, Bytes bytes) {
    const auto life = m_core.life();
    if (const auto riding = m_riders.find(device); riding != m_riders.end()) {
        const auto rider = riding->second;
        if (!rider->ready || !riderCurrent(device, rider) ||
            bytes.size() > static_cast<std::size_t>(packetLength(device))) {
            throw StateError(kOriginalBitchatWriterUnavailable);
        }
        auto writing = m_core.radio().writeWithoutResponse(device, ble_gatt::kBitchatService,
                                                           ble_gatt::kBitchatCharacteristic, std::move(bytes));
        co_await writing;
        bleRequireAlive(life);
        if (!riderCurrent(device, rider)) throw StateError(kOriginalBitchatWriterRetired);
        co_return;
    }
    const auto found = m_owned.find(device);
    if (found == m_owned.end()) throw StateError(kOriginalBitchatWriterUnavailable);
    const auto attempt = found->second;
    if (!foreignCentralCurrent(device, attempt) || bytes.size() > static_cast<std::size_t>(packetLength(device))) {
        throw StateError(kOriginalBitchatWriterUnavailable);
    }
    auto writing = m_core.radio().writeWithoutResponse(device, ble_gatt::kBitchatService,
                                                       ble_gatt::kBitchatCharacteristic, std::move(bytes));
    co_await writing;
    bleRequireAlive(life);
    if (!foreignCentralCurrent(device, attempt)) throw StateError(kOriginalBitchatWriterRetired);
}

QCoro::Task<void> BleCentralConnections::disconnectBitchat(std::string device) {
    // Letting go of a rider leaves the own connection as it is. The radio
    // has no unsubscribe: the peer's Bitchat side keeps the subscription
    // until the connection ends, and what it sends meanwhile is dropped.
    if (const auto rider = m_riders.find(device); rider != m_riders.end()) {
        // The mark reaches a ride still waiting on the radio, which holds the same object and
        // fails at its next check. No event is published, as the Bitchat side itself asked for
        // this.
        rider->second->ended = true;
        m_riders.erase(rider);
        co_return;
    }
    const auto protocol = m_protocols.find(device);
    // An unknown device has nothing to disconnect. A claim without an attempt does go on to
    // disconnect, which is how a failed one is retried.
    if (protocol == m_protocols.end() && !m_owned.contains(device)) co_return;
    if (protocol == m_protocols.end() || protocol->second != BleProtocol::bitchat) {
        throw StateError(kAnotherDomainOwnsAddress);
    }
    co_await disconnect(std::move(device));
}

void BleCentralConnections::disconnectAllInBackground() {
    for (const auto& device : ownedDevices()) {
        // The life flag is captured on its own, so that it can be read after the wait without
        // touching `this`. Failures of own disconnects are only logged in runDisconnect; what
        // arrives here comes from a Bitchat one.
        m_core.tasks().start(
            [this, device, life = m_core.life()]() -> QCoro::Task<void> {
                try {
                    co_await disconnect(device);
                } catch (...) {
                    if (*life) m_core.reportError(std::current_exception());
                }
            },
            "BLE disconnect after availability loss");
    }
}

// Reads the map anew each round, so disconnects that begin during a wait are waited for too. A
// failed one does not stop the rest.
QCoro::Task<void> BleCentralConnections::settleDisconnects() {
    const auto life = m_core.life();
    while (!m_disconnecting.empty()) {
        const SharedResult<void> pending = m_disconnecting.begin()->second;
        try {
            co_await pending;
        } catch (...) {
            qCDebug(lcBluetooth) << "disconnect in flight failed during disposal:"
                                 << describeException(std::current_exception()).c_str();
        }
        bleRequireAlive(life);
        // A failed or finished entry is gone once its disconnect has settled.
        if (!m_disconnecting.empty() && m_disconnecting.begin()->second.sameAs(pending)) {
            m_disconnecting.erase(m_disconnecting.begin());
        }
    }
}

}  // namespace ulvox
