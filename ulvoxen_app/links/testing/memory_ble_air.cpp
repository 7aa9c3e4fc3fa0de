// Simulated Bluetooth Low Energy devices in one process.
#include "ulvoxen_app/links/testing/memory_ble_air.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Models radios that scan, connect, subscribe and exchange values through one shared air, which
// holds the registry of radios, the settings of each pair, the open connections and the packet
// trace. A radio operation checks state and connection first, then changes the air's tables and
// posts the visible effect, so peers hear of it on a later pass of the event loop. Posted
// deliveries carry addresses and look the radio up again, because it may be gone by then. Pair
// settings and hung writes are stored per unordered pair, connections per (central, peripheral).
// Hung or held operations wait until they are released, or until a lost link or a destroyed radio
// fails them.
constexpr int kMemoryDefaultRssi = -60;
constexpr int kMemoryDefaultPayload = 20;

// Changes ASCII letters only, so the result does not depend on the locale: "aa:0b" becomes
// "AA:0B". Registry and connection keys use this form, while service and characteristic
// identifiers are kept in lower case.
std::string memoryUpper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

std::vector<std::string> memoryLower(const std::vector<std::string>& uuids) {
    std::vector<std::string> lower;
    lower.reserve(uuids.size());
    for (const auto& uuid : uuids) lower.push_back(bleLowerCase(uuid));
    return lower;
}

PlatformError memoryError(const char* code, const char* message) { return PlatformError(code, message); }

}  // namespace

// ---------------------------------------------------------------- the air

MemoryBleAir::MemoryBleAir(TimerFactory& timers) : m_timers(timers) {}

MemoryBleAir::~MemoryBleAir() = default;

void MemoryBleAir::setAdvertisingInterval(std::optional<std::chrono::milliseconds> interval) {
    // Dropping the old timer first means a new interval replaces the previous one, and an empty
    // interval simply ends the periodic reports.
    m_advertisingTimer.reset();
    if (!interval) return;
    m_advertisingTimer = m_timers.createPeriodic(*interval);
    connect(m_advertisingTimer.get(), &Timer::fired, this, [this] {
        // Walks a copy of the registry, so the loop does not depend on m_radios staying unchanged.
        for (const auto& [address, radio] : std::map(m_radios)) {
            if (radio->m_scanning) reportScanResults(address);
        }
    });
    m_advertisingTimer->start();
}

// The caller owns the radio; the air keeps a plain pointer that the radio's destructor removes.
// That destructor also uses the air, so the air must outlive every radio it created.
std::unique_ptr<MemoryBleRadio> MemoryBleAir::createRadio(std::string address, MemoryBleRadioOptions options) {
    std::unique_ptr<MemoryBleRadio> radio(new MemoryBleRadio(*this, memoryUpper(address), options));
    m_radios[radio->address()] = radio.get();
    return radio;
}

// Sorts the two addresses so both directions share one entry: ("bb", "AA") and ("AA", "bb") both
// give {"AA", "BB"}. Do not use it to look up m_connections, whose keys have the same type but put
// the central first.
MemoryBleAir::PairKey MemoryBleAir::pairKey(const std::string& a, const std::string& b) {
    const auto first = memoryUpper(a);
    const auto second = memoryUpper(b);
    return first < second ? PairKey{first, second} : PairKey{second, first};
}

// Creates the entry with default settings when the pair is new. Use findSettings where a lookup
// must not add anything; it returns null for a pair nobody configured, and callers then fall back
// to the defaults.
MemoryBleAir::PairSettings& MemoryBleAir::settings(const std::string& a, const std::string& b) {
    return m_settings[pairKey(a, b)];
}

const MemoryBleAir::PairSettings* MemoryBleAir::findSettings(const std::string& a, const std::string& b) const {
    const auto found = m_settings.find(pairKey(a, b));
    return found == m_settings.end() ? nullptr : &found->second;
}

MemoryBleRadio* MemoryBleAir::radio(const std::string& address) const {
    const auto found = m_radios.find(memoryUpper(address));
    return found == m_radios.end() ? nullptr : found->second;
}

bool MemoryBleAir::inRange(const std::string& a, const std::string& b) const {
    const auto* pair = findSettings(a, b);
    return pair == nullptr || pair->inRange;
}

// The largest value one write or notification may carry between the two. Without an MTU for the
// pair the limit is 20 bytes, so 20 pass and 21 are refused as too long.
int MemoryBleAir::payloadLimit(const std::string& a, const std::string& b) const {
    const auto* pair = findSettings(a, b);
    const std::optional<int> mtu = pair ? pair->mtu : PairSettings{}.mtu;
    return mtu ? *mtu - ble_gatt::kAttHeader : kMemoryDefaultPayload;
}

void MemoryBleAir::setInRange(const std::string& a, const std::string& b, bool inRange) {
    settings(a, b).inRange = inRange;
    // Leaving range cuts open links at once. Coming back into range only allows new connections;
    // it does not restore the old ones.
    if (!inRange) cut(a, b);
}

void MemoryBleAir::setCarriedServices(const std::string& a, const std::string& b,
                                      std::optional<std::vector<std::string>> services) {
    auto& carried = settings(a, b).carried;
    // No list means every service passes, while an empty list is still a list and lets none
    // through. carries relies on this difference.
    carried.reset();
    if (!services) return;
    const auto lower = memoryLower(*services);
    carried.emplace(lower.begin(), lower.end());
}

bool MemoryBleAir::carries(const std::string& a, const std::string& b, const std::string& service) const {
    const auto* pair = findSettings(a, b);
    return pair == nullptr || !pair->carried || pair->carried->contains(bleLowerCase(service));
}

void MemoryBleAir::setRssi(const std::string& observer, const std::string& observed, int rssi) {
    // The entry belongs to the pair, but the strength is filed under the observer, so A can see B
    // at -40 while B sees A at the default -60.
    settings(observer, observed).rssi[memoryUpper(observer)] = rssi;
}

void MemoryBleAir::setConnect(const std::string& central, const std::string& peripheral, MemoryConnect behaviour,
                              std::chrono::milliseconds stall) {
    auto& pair = settings(central, peripheral);
    pair.connect = behaviour;
    pair.stall = stall;
}

void MemoryBleAir::setMtu(const std::string& a, const std::string& b, std::optional<int> mtu) {
    settings(a, b).mtu = mtu;
}

void MemoryBleAir::setHangWrites(const std::string& a, const std::string& b, bool hang) {
    settings(a, b).hangWrites = hang;
}

void MemoryBleAir::releaseHungWrites(const std::string& a, const std::string& b) {
    const auto [first, last] = m_hung.equal_range(pairKey(a, b));
    // Entries leave m_hung before any is completed, because a resumed writer may hang again and
    // add to the map. Such a new entry waits for the next release.
    std::vector<SharedResult<void>> hung;
    for (auto it = first; it != last; ++it) hung.push_back(it->second);
    m_hung.erase(first, last);
    for (const auto& result : hung) result.complete();
}

std::vector<MemoryBleAir::Packet> MemoryBleAir::traceOf(const std::string& service) const {
    std::vector<Packet> packets;
    const auto wanted = bleLowerCase(service);
    std::copy_if(m_trace.begin(), m_trace.end(), std::back_inserter(packets),
                 [&wanted](const Packet& packet) { return packet.service == wanted; });
    return packets;
}

void MemoryBleAir::record(Packet packet) {
    if (m_tracing) m_trace.push_back(std::move(packet));
}

// Queues a delivery and schedules at most one drain for the whole batch, which keeps deliveries in
// the order they were posted. The queued call is bound to this object, so Qt discards it if the
// air is destroyed first.
void MemoryBleAir::post(std::function<void()> delivery) {
    m_deliveries.push_back(std::move(delivery));
    if (m_posted) return;
    m_posted = true;
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
}

void MemoryBleAir::drain() {
    // Cleared before delivering, so that a delivery which posts again schedules a new drain. If A
    // and B are queued and A posts C, this pass runs A and B, and C runs in the next one.
    m_posted = false;
    // What this pass delivers may queue more: that goes in the next pass.
    auto batch = std::exchange(m_deliveries, {});
    for (auto& delivery : batch) delivery();
}

// Parks a result under the unordered pair. It ends with success through releaseHungWrites, or with
// a link-lost error through drop.
SharedResult<void> MemoryBleAir::hang(const std::string& a, const std::string& b) {
    SharedResult<void> hung;
    m_hung.emplace(pairKey(a, b), hung);
    return hung;
}

// Direction matters, and the addresses are compared as given: callers must pass the upper-case
// form, central first.
bool MemoryBleAir::connected(const std::string& central, const std::string& peripheral) const {
    return m_connections.contains(PairKey{central, peripheral});
}

void MemoryBleAir::establish(const std::string& central, const std::string& peripheral) {
    // A new link starts without subscriptions. Both signals are emitted directly rather than
    // posted, so listeners hear of the link before connect completes its result and its caller
    // goes on.
    m_connections[PairKey{central, peripheral}] = Connection{};
    if (auto* radio = this->radio(central)) Q_EMIT radio->connectionChanged(peripheral, true);
    if (auto* radio = this->radio(peripheral)) Q_EMIT radio->peripheralConnectionChanged(central, true);
}

void MemoryBleAir::drop(const std::string& central, const std::string& peripheral) {
    const auto found = m_connections.find(PairKey{central, peripheral});
    if (found == m_connections.end()) return;
    // Copied because erasing the connection destroys the set, and the posted delivery still has to
    // announce the end of each subscription.
    const auto subscriptions = found->second.subscriptions;
    // The link is gone before anyone is told, so isConnected is already false when the hung
    // writers fail and when the signals arrive. A second drop of the same link returns early and
    // reports nothing.
    m_connections.erase(found);
    // Hung operations are not filed by direction, so both writes from the central and
    // notifications from the peripheral fail here.
    const auto [first, last] = m_hung.equal_range(pairKey(central, peripheral));
    std::vector<SharedResult<void>> hung;
    for (auto it = first; it != last; ++it) hung.push_back(it->second);
    m_hung.erase(first, last);
    for (const auto& result : hung) {
        result.fail(std::make_exception_ptr(memoryError(memory_ble_error::kLinkLost, "Link lost")));
    }
    // The central hears of the loss first. The peripheral then hears every subscription end before
    // the disconnection itself.
    post([this, central, peripheral, subscriptions] {
        if (auto* radio = this->radio(central)) Q_EMIT radio->connectionChanged(peripheral, false);
        if (auto* radio = this->radio(peripheral)) {
            for (const auto& characteristic : subscriptions)
                Q_EMIT radio->subscriptionChanged(central, characteristic, false);
            Q_EMIT radio->peripheralConnectionChanged(central, false);
        }
    });
}

// Either side may ask to disconnect. The link where the device is the central is tried first;
// otherwise the one where it is the peripheral is dropped, which does nothing if there is none.
void MemoryBleAir::disconnectFrom(const std::string& device, const std::string& other) {
    if (connected(device, other)) {
        drop(device, other);
    } else {
        drop(other, device);
    }
}

void MemoryBleAir::cut(const std::string& a, const std::string& b) {
    const auto first = memoryUpper(a);
    const auto second = memoryUpper(b);
    drop(first, second);
    drop(second, first);
}

void MemoryBleAir::silence(const std::string& address) {
    // Keys are collected first because drop erases from m_connections, which would invalidate the
    // loop over it. The address must already be in upper case.
    std::vector<PairKey> links;
    for (const auto& [key, connection] : m_connections) {
        if (key.first == address || key.second == address) links.push_back(key);
    }
    for (const auto& [central, peripheral] : links) drop(central, peripheral);
}

void MemoryBleAir::announceAdvertising(const std::string& advertiser) {
    for (const auto& [address, radio] : m_radios) {
        // Each scanning radio gets a full report of the advertisers it can see, not just the one
        // that changed, so known devices may be reported again.
        if (address != advertiser && radio->m_scanning) reportScanResults(address);
    }
}

// Builds one result for each visible advertiser. Range comes first, then the services the pair's
// air carries, then the scanner's own filter if it uses one. An advertiser left without services
// is not reported at all.
void MemoryBleAir::reportScanResults(const std::string& scanner) {
    auto* scanning = radio(scanner);
    if (scanning == nullptr) return;
    for (const auto& [address, advertiser] : m_radios) {
        if (address == scanner || !inRange(scanner, address)) continue;
        auto services = advertiser->advertisedServices();
        std::erase_if(services, [&, &address = address](const std::string& uuid) { return !carries(scanner, address, uuid); });
        if (services.empty()) continue;
        if (scanning->m_options.filtersScans) {
            const auto& filter = scanning->m_scanFilter;
            // One matching service is enough, and the result then lists every carried service, not
            // only the matching ones.
            const bool wanted = std::any_of(services.begin(), services.end(), [&filter](const std::string& uuid) {
                return std::find(filter.begin(), filter.end(), bleLowerCase(uuid)) != filter.end();
            });
            if (!wanted) continue;
        }
        const auto* pair = findSettings(scanner, address);
        int rssi = kMemoryDefaultRssi;
        if (pair != nullptr) {
            if (const auto seen = pair->rssi.find(scanner); seen != pair->rssi.end()) rssi = seen->second;
        }
        // Scans report identifiers in the platform's raw form (lower case).
        BleScanResult result{bleLowerCase(address), rssi, services};
        // Name, strength and services are fixed now, but scanning is checked again on delivery, so
        // a scan stopped in between yields no late result.
        post([this, scanner, result] {
            auto* radio = this->radio(scanner);
            if (radio != nullptr && radio->m_scanning) Q_EMIT radio->scanResult(result);
        });
    }
}

// -------------------------------------------------------------- the radio

MemoryBleRadio::MemoryBleRadio(MemoryBleAir& air, std::string address, MemoryBleRadioOptions options)
    : m_air(air), m_address(std::move(address)), m_options(options) {}

MemoryBleRadio::~MemoryBleRadio() {
    // Links are dropped while the radio is still registered, then the address is removed. The
    // posted loss signals therefore reach the peers but no longer find this radio. Everything
    // still waiting on it is failed afterwards, so no caller is left suspended.
    m_air.silence(m_address);
    m_air.m_radios.erase(m_address);
    settlePendingConnects({}, std::make_exception_ptr(StateError("Radio destroyed")));
    for (const auto& [device, held] : std::exchange(m_heldDisconnects, {})) {
        held.fail(std::make_exception_ptr(StateError("Radio destroyed")));
    }
    for (const auto& held : std::exchange(m_heldCommands, {})) {
        held.fail(std::make_exception_ptr(StateError("Radio destroyed")));
    }
}

std::string MemoryBleRadio::canonicalDevice(std::string_view device) const { return memoryUpper(device); }

void MemoryBleRadio::requireOn() const {
    if (m_options.state != BleRadioState::poweredOn) {
        throw memoryError(memory_ble_error::kRadioUnavailable, "Bluetooth is not available");
    }
}

void MemoryBleRadio::requireConnected(const std::string& device) const {
    requireOn();
    if (!m_air.connected(m_address, device)) throw memoryError(memory_ble_error::kNotConnected, "Not connected");
}

// The new state counts at once, while its signal is posted. Any state other than powered on ends
// scanning and advertising, drops all links and fails pending connects. Powering on again restarts
// neither a scan nor startAdvertising, but the served services and a hand-set advertisement are
// still there.
void MemoryBleRadio::setState(BleRadioState state) {
    m_options.state = state;
    m_air.post([&air = m_air, address = m_address, state] {
        if (auto* radio = air.radio(address)) Q_EMIT radio->stateChanged(state);
    });
    if (state == BleRadioState::poweredOn) return;
    m_scanning = false;
    m_advertising = false;
    m_air.silence(m_address);
    settlePendingConnects(
        {}, std::make_exception_ptr(memoryError(memory_ble_error::kRadioUnavailable, "Bluetooth is not available")));
}

// An empty device selects every pending connect. Entries are removed before any result fails, so a
// caller that reacts by connecting again does not disturb the loop.
void MemoryBleRadio::settlePendingConnects(const std::string& device, std::exception_ptr error) {
    std::vector<SharedResult<void>> settled;
    for (auto it = m_connecting.begin(); it != m_connecting.end();) {
        if (device.empty() || it->first == device) {
            settled.push_back(it->second);
            it = m_connecting.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& result : settled) result.fail(error);
}

void MemoryBleRadio::setAdvertisedServices(std::vector<std::string> services) {
    m_advertisedByHand = std::move(services);
    m_air.announceAdvertising(m_address);
}

void MemoryBleRadio::serveService(BleServiceInfo service) {
    std::erase_if(m_services, [&service](const BleServiceInfo& each) { return each.uuid == service.uuid; });
    m_services.push_back(std::move(service));
}

void MemoryBleRadio::failAdvertising() {
    m_advertising = false;
    m_air.post([&air = m_air, address = m_address] {
        if (auto* radio = air.radio(address)) Q_EMIT radio->advertisingFailed();
    });
}

std::string MemoryBleRadio::serviceOf(const std::string& characteristic) const {
    const auto uuid = bleLowerCase(characteristic);
    for (const auto& each : m_services) {
        for (const auto& served : each.characteristics) {
            if (bleLowerCase(served.uuid) == uuid) return bleLowerCase(each.uuid);
        }
    }
    return {};
}

// A list set by hand takes precedence over startAdvertising, even when it is empty. A radio that
// is not powered on advertises nothing in either case.
std::vector<std::string> MemoryBleRadio::advertisedServices() const {
    if (m_options.state != BleRadioState::poweredOn) return {};
    if (m_advertisedByHand) return *m_advertisedByHand;
    return m_advertising ? m_advertised : std::vector<std::string>{};
}

const BleCharacteristicInfo* MemoryBleRadio::characteristic(const std::string& uuid) const {
    const auto wanted = bleLowerCase(uuid);
    for (const auto& service : m_services) {
        for (const auto& each : service.characteristics) {
            if (bleLowerCase(each.uuid) == wanted) return &each;
        }
    }
    return nullptr;
}

QCoro::Task<void> MemoryBleRadio::startScan(BleScanSettings settings) {
    requireOn();
    m_scanning = true;
    m_scanFilter = memoryLower(settings.services);
    ++m_scanStarts;
    // Reports right away, so devices already advertising are found without waiting for the
    // periodic timer or a new announcement.
    m_air.reportScanResults(m_address);
    co_return;
}

QCoro::Task<void> MemoryBleRadio::stopScan() {
    m_scanning = false;
    co_return;
}

// Chooses an outcome from the pair's settings, registers it as pending and waits. The end comes
// from settle, or earlier from a disconnect, a state change or the radio's destruction, each of
// which fails the pending result.
QCoro::Task<void> MemoryBleRadio::connect(std::string device) {
    requireOn();
    ++m_connectRequests;
    const auto peripheral = canonicalDevice(device);
    if (m_air.radio(peripheral) == nullptr) {
        throw memoryError(ble_radio_error::kDeviceNotFound, "Device not found");
    }
    const auto& pair = m_air.settings(m_address, peripheral);
    // Range is read when the connect starts: an unreachable peripheral behaves like one that never
    // answers, so the caller gets a timeout rather than an immediate error.
    const auto behaviour = pair.inRange ? pair.connect : MemoryConnect::never;
    SharedResult<void> outcome;
    m_connecting.emplace(peripheral, outcome);
    const auto settle = [&air = m_air, central = m_address, peripheral, outcome](bool succeed, const char* code) {
        auto* self = air.radio(central);
        // A cancelled connect has already failed its result, so a settle still queued for it must
        // not establish a link. For example, after connect and an immediate disconnect, the queued
        // settle returns here.
        if (self == nullptr || outcome.isFinished()) return;
        for (auto it = self->m_connecting.begin(); it != self->m_connecting.end(); ++it) {
            // Matched by result rather than by address, so this attempt removes its own entry and
            // not another one for the same peripheral.
            if (it->second.sameAs(outcome)) {
                self->m_connecting.erase(it);
                break;
            }
        }
        if (!succeed) {
            outcome.fail(std::make_exception_ptr(PlatformError(code, "Connection failed")));
            return;
        }
        auto* target = air.radio(peripheral);
        // Conditions may have changed during a stall, so the peripheral's presence, power and
        // range are checked again before the link is made.
        if (target == nullptr || target->state() != BleRadioState::poweredOn || !air.inRange(central, peripheral)) {
            outcome.fail(
                std::make_exception_ptr(PlatformError(memory_ble_error::kConnectionFailed, "Connection failed")));
            return;
        }
        air.establish(central, peripheral);
        outcome.complete();
    };
    const auto later = [this](std::chrono::milliseconds delay, std::function<void()> action) {
        const auto id = m_nextTimer++;
        auto timer = m_air.timers().createSingleShot(delay);
        QObject::connect(timer.get(), &Timer::fired, this, [this, id, action = std::move(action)] {
            if (auto found = m_timers.find(id); found != m_timers.end()) {
                // The timer is still emitting its signal and owns the running handler, so it is
                // released and deleted later by the event loop. Destroying it here would pull the
                // handler away from under itself.
                found->second.release()->deleteLater();
                m_timers.erase(found);
            }
            action();
        });
        timer->start();
        m_timers.emplace(id, std::move(timer));
    };
    switch (behaviour) {
        case MemoryConnect::succeed: m_air.post([settle] { settle(true, nullptr); }); break;
        case MemoryConnect::fail: m_air.post([settle] { settle(false, memory_ble_error::kConnectionFailed); }); break;
        case MemoryConnect::stall: later(pair.stall, [settle] { settle(true, nullptr); }); break;
        case MemoryConnect::never:
            later(MemoryBleAir::kPlatformConnectTimeout,
                  [settle] { settle(false, memory_ble_error::kConnectionTimeout); });
            break;
    }
    co_await outcome;
}

void MemoryBleRadio::releaseDisconnects() {
    for (const auto& [device, held] : std::exchange(m_heldDisconnects, {})) {
        // Each disconnect really happens only when this is delivered; until then the link stays
        // up. m_hangDisconnects is left as it is, so later disconnects are still held if it is
        // set.
        m_air.post([&air = m_air, self = m_address, device = device, held = held] {
            air.disconnectFrom(self, device);
            held.complete();
        });
    }
}

void MemoryBleRadio::releasePeripheralCommands() {
    // Cleared before the waiting commands go on, so a command issued in response passes the gate
    // instead of being held again.
    m_holdPeripheralCommands = false;
    for (const auto& held : std::exchange(m_heldCommands, {})) held.complete();
}

// Peripheral commands await this before taking effect. While the hold is set, a service is not yet
// added or removed and advertising neither starts nor stops.
QCoro::Task<void> MemoryBleRadio::peripheralCommandGate() {
    if (!m_holdPeripheralCommands) co_return;
    SharedResult<void> held;
    m_heldCommands.push_back(held);
    co_await held;
}

QCoro::Task<void> MemoryBleRadio::dropConnection(std::string device) {
    ++m_disconnectRequests;
    // A held disconnect changes nothing yet: the link and any pending connect remain until
    // releaseDisconnects, or the radio's destruction, settles it.
    if (m_hangDisconnects) {
        SharedResult<void> held;
        m_heldDisconnects.emplace_back(device, held);
        co_await held;
        co_return;
    }
    SharedResult<void> done;
    m_air.post([&air = m_air, self = m_address, device, done] {
        air.disconnectFrom(self, device);
        done.complete();
    });
    // Pending connects to this device fail immediately, ahead of the posted drop, so their queued
    // settle finds the result finished. The disconnect itself completes even when there was no
    // link.
    settlePendingConnects(
        device, std::make_exception_ptr(memoryError(memory_ble_error::kConnectionFailed, "Connection cancelled")));
    co_await done;
}

QCoro::Task<void> MemoryBleRadio::disconnect(std::string device) { return dropConnection(canonicalDevice(device)); }

QCoro::Task<void> MemoryBleRadio::disconnectNow(std::string device) { return dropConnection(canonicalDevice(device)); }

bool MemoryBleRadio::isConnected(const std::string& device) const {
    return m_air.connected(m_address, canonicalDevice(device));
}

QCoro::Task<std::vector<BleServiceInfo>> MemoryBleRadio::discoverServices(std::string device) {
    const auto peripheral = canonicalDevice(device);
    requireConnected(peripheral);
    const auto* target = m_air.radio(peripheral);
    std::vector<BleServiceInfo> services;
    if (target == nullptr) co_return services;
    for (const auto& service : target->m_services) {
        // The peripheral's services are filtered by what the pair's air carries, so two centrals
        // can discover different lists on the same device.
        if (m_air.carries(m_address, peripheral, service.uuid)) services.push_back(service);
    }
    co_return services;
}

QCoro::Task<std::optional<int>> MemoryBleRadio::requestMtu(std::string device, int mtu) {
    const auto peripheral = canonicalDevice(device);
    requireConnected(peripheral);
    const auto* pair = m_air.findSettings(m_address, peripheral);
    const std::optional<int> supported = pair ? pair->mtu : MemoryBleAir::PairSettings{}.mtu;
    if (!supported) co_return std::nullopt;
    // The smaller value wins: a pair set to 185 answers 185 to a request for 517, and 100 to a
    // request for 100. The request does not change the pair's setting, which payloadLimit goes on
    // using.
    co_return std::min(*supported, mtu);
}

QCoro::Task<void> MemoryBleRadio::subscribe(std::string device, std::string service, std::string characteristic) {
    (void)service;
    co_await setSubscribed(std::move(device), std::move(characteristic), true);
}

QCoro::Task<void> MemoryBleRadio::setSubscribed(std::string device, std::string characteristic, bool subscribed) {
    const auto peripheral = canonicalDevice(device);
    requireConnected(peripheral);
    const auto uuid = bleLowerCase(characteristic);
    const auto* target = m_air.radio(peripheral);
    const auto* served = target ? target->characteristic(uuid) : nullptr;
    // A characteristic that is unknown, cannot notify, or belongs to a service the air does not
    // carry gives the same error, so the caller cannot tell these cases apart.
    if (served == nullptr || !served->notify || !m_air.carries(m_address, peripheral, target->serviceOf(uuid)))
        throw memoryError(memory_ble_error::kNoSuchAttribute, "No such attribute");
    // The index operator would create a missing connection, but requireConnected has just found
    // this one and nothing suspends in between.
    auto& subscriptions = m_air.m_connections[MemoryBleAir::PairKey{m_address, peripheral}].subscriptions;
    if (subscribed) {
        subscriptions.insert(uuid);
    } else {
        subscriptions.erase(uuid);
    }
    // The signal is sent even if the set did not change, so subscribing twice is announced twice.
    m_air.post([&air = m_air, central = m_address, peripheral, uuid, subscribed] {
        if (auto* radio = air.radio(peripheral)) Q_EMIT radio->subscriptionChanged(central, uuid, subscribed);
    });
    co_return;
}

QCoro::Task<void> MemoryBleRadio::writeWithoutResponse(std::string device, std::string service,
                                                       std::string characteristic, Bytes value) {
    const auto peripheral = canonicalDevice(device);
    requireConnected(peripheral);
    if (static_cast<int>(value.size()) > m_air.payloadLimit(m_address, peripheral)) {
        throw memoryError(memory_ble_error::kValueTooLong, "Value too long");
    }
    if (!m_air.carries(m_address, peripheral, service)) {
        throw memoryError(memory_ble_error::kNoSuchAttribute, "No such attribute");
    }
    // A hung write is neither traced nor delivered, even once released: the caller merely
    // continues. If the link drops first, the wait ends in a link-lost error.
    if (m_air.settings(m_address, peripheral).hangWrites) {
        const auto hung = m_air.hang(m_address, peripheral);
        co_await hung;
        co_return;
    }
    auto uuid = bleLowerCase(characteristic);
    // Recorded when sent, before delivery, so the trace also holds packets whose link is lost on
    // the way. The copies made here must precede the moves into the delivery below.
    m_air.record(MemoryBleAir::Packet{m_address, peripheral, bleLowerCase(service), uuid, value, false});
    m_air.post([&air = m_air, central = m_address, peripheral, uuid = std::move(uuid), value = std::move(value)] {
        auto* target = air.radio(peripheral);
        // The link may have dropped since the write was posted; the value is then lost silently,
        // as the sender was promised no response.
        if (target != nullptr && air.connected(central, peripheral)) target->answerWrite(central, uuid, 0, value);
    });
}

QCoro::Task<int> MemoryBleRadio::writeWithResponse(std::string device, std::string characteristic, Bytes value,
                                                   int offset) {
    const auto peripheral = canonicalDevice(device);
    requireConnected(peripheral);
    // The handler's status travels back through this shared result, so the caller resumes only
    // after the peripheral has answered. These writes do not appear in the trace.
    SharedResult<int> answer;
    m_air.post([&air = m_air, central = m_address, peripheral, uuid = bleLowerCase(characteristic),
                value = std::move(value), offset, answer] {
        auto* target = air.radio(peripheral);
        answer.complete(target ? target->answerWrite(central, uuid, offset, value)
                               : ble_gatt::kInvalidAttributeValueLength);
    });
    co_return co_await answer;
}

int MemoryBleRadio::answerWrite(const std::string& central, const std::string& characteristic, int offset,
                                const Bytes& value) {
    // Without a handler a write to a named characteristic succeeds and its value is discarded, so
    // a test need not install one just to let writes pass.
    if (!m_writeHandler) return characteristic.empty() ? ble_gatt::kInvalidAttributeValueLength : ble_gatt::kAttSuccess;
    return m_writeHandler(BleWriteRequest{central, characteristic, offset, value});
}

bool MemoryBleRadio::peripheralReady() const {
    return m_options.capabilities.peripheral && m_options.state == BleRadioState::poweredOn && m_peripheralReady;
}

std::vector<std::string> MemoryBleRadio::registeredServices() const {
    std::vector<std::string> uuids;
    for (const auto& service : m_services) uuids.push_back(service.uuid);
    return uuids;
}

QCoro::Task<void> MemoryBleRadio::addService(BleServiceInfo service) {
    requireOn();
    co_await peripheralCommandGate();
    serveService(std::move(service));
}

QCoro::Task<void> MemoryBleRadio::removeService(std::string service) {
    co_await peripheralCommandGate();
    const auto uuid = bleLowerCase(service);
    std::erase_if(m_services, [&uuid](const BleServiceInfo& each) { return bleLowerCase(each.uuid) == uuid; });
}

QCoro::Task<void> MemoryBleRadio::startAdvertising(std::vector<std::string> services) {
    requireOn();
    co_await peripheralCommandGate();
    if (m_refuseAdvertising) throw memoryError(memory_ble_error::kAdvertisingFailed, "Advertising failed");
    m_advertising = true;
    m_advertised = memoryLower(services);
    m_air.announceAdvertising(m_address);
}

QCoro::Task<void> MemoryBleRadio::stopAdvertising() {
    co_await peripheralCommandGate();
    m_advertising = false;
}

std::vector<std::string> MemoryBleRadio::subscribedCentrals(const std::string& characteristic) const {
    const auto uuid = bleLowerCase(characteristic);
    std::vector<std::string> centrals;
    for (const auto& [key, connection] : m_air.m_connections) {
        // Connection keys put the central first, so only links where this radio is the peripheral
        // count.
        if (key.second == m_address && connection.subscriptions.contains(uuid)) centrals.push_back(key.first);
    }
    return centrals;
}

// Empty both when the device is not connected as a central and when the pair has no MTU. Unlike
// payloadLimit, it does not fall back to 20 bytes.
std::optional<int> MemoryBleRadio::maximumNotifyLength(const std::string& device) const {
    const auto central = canonicalDevice(device);
    if (!m_air.connected(central, m_address)) return std::nullopt;
    const auto* pair = m_air.findSettings(m_address, central);
    const std::optional<int> mtu = pair ? pair->mtu : MemoryBleAir::PairSettings{}.mtu;
    if (!mtu) return std::nullopt;
    return *mtu - ble_gatt::kAttHeader;
}

// With a device, that central must be connected and subscribed or the call throws. Without one,
// the value goes to all current subscribers, and having none is not an error.
QCoro::Task<void> MemoryBleRadio::notify(std::string characteristic, Bytes value, std::optional<std::string> device) {
    requireOn();
    const auto uuid = bleLowerCase(characteristic);
    std::vector<std::string> targets;
    if (device) {
        const auto central = canonicalDevice(*device);
        const auto found = m_air.m_connections.find(MemoryBleAir::PairKey{central, m_address});
        if (found == m_air.m_connections.end() || !found->second.subscriptions.contains(uuid)) {
            throw memoryError(ble_radio_error::kDeviceNotFound, "Device not found");
        }
        targets.push_back(central);
    } else {
        targets = subscribedCentrals(uuid);
    }
    // Every length is checked before anything is sent, so one central with a small limit makes the
    // whole notification fail instead of reaching only some of them.
    for (const auto& central : targets) {
        if (static_cast<int>(value.size()) > m_air.payloadLimit(m_address, central)) {
            throw memoryError(memory_ble_error::kValueTooLong, "Value too long");
        }
    }
    const std::string service = serviceOf(uuid);
    // A central the pair's air does not carry this service to hears nothing.
    std::erase_if(targets, [&](const std::string& central) { return !m_air.carries(m_address, central, service); });
    // One hanging pair holds back the notification for all targets, and after a release the call
    // returns without having sent it to any of them.
    for (const auto& central : targets) {
        if (m_air.settings(m_address, central).hangWrites) {
            const auto hung = m_air.hang(m_address, central);
            co_await hung;
            co_return;
        }
    }
    for (const auto& central : targets) {
        m_air.record(MemoryBleAir::Packet{m_address, central, service, uuid, value, true});
        m_air.post([&air = m_air, peripheral = m_address, central, uuid, value] {
            auto* target = air.radio(central);
            const auto found = air.m_connections.find(MemoryBleAir::PairKey{central, peripheral});
            // Checked again on delivery: a central that disconnected or unsubscribed after the
            // value was posted does not receive it.
            if (target != nullptr && found != air.m_connections.end() && found->second.subscriptions.contains(uuid)) {
                Q_EMIT target->valueReceived(peripheral, uuid, value);
            }
        });
    }
}

}  // namespace ulvox
