#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <QAbstractAnimation>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSettings>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include "test_support/helper_replies.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox {

namespace {

class TestbedAgeRecords final : public AgeRecordStore {
public:
    explicit TestbedAgeRecords(std::string birthDate) : m_birthDate(std::move(birthDate)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> stored = m_birthDate;
        co_return stored;
    }
    QCoro::Task<void> write(std::string) override { co_return; }

private:
    std::string m_birthDate;
};

Bytes testHistoryKey(int index) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(index) * 31 + i);
    return key;
}

}  // namespace

// --- the secure store -------------------------------------------------------------

QCoro::Task<std::optional<SecretBytes>> TestbedSecureStore::read(std::string key) {
    const auto found = entries.find(key);
    if (found == entries.end()) co_return std::nullopt;
    co_return SecretBytes(found->second);
}

QCoro::Task<void> TestbedSecureStore::write(std::string key, SecretBytes value) {
    const auto view = value.view();
    entries[key] = Bytes(view.begin(), view.end());
    persist();
    co_return;
}

QCoro::Task<bool> TestbedSecureStore::containsKey(std::string key) { co_return entries.contains(key); }

QCoro::Task<void> TestbedSecureStore::remove(std::string key) {
    entries.erase(key);
    persist();
    co_return;
}

QCoro::Task<std::vector<std::string>> TestbedSecureStore::readAllNames() {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    co_return names;
}

QCoro::Task<void> TestbedSecureStore::removeAll() {
    entries.clear();
    persist();
    co_return;
}

void TestbedSecureStore::keepIn(std::filesystem::path file) {
    m_file = std::move(file);
    if (std::filesystem::exists(*m_file)) {
        reload();
    } else {
        persist();
    }
}

// One entry a line: the key and the value, each in hexadecimal.
void TestbedSecureStore::reload() {
    if (!m_file) return;
    std::ifstream in(*m_file);
    if (!in) throw StateError("Testbed secure store unreadable");
    std::map<std::string, Bytes> read;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        fields >> key >> value;
        const auto name = hexDecode(key);
        const auto bytes = hexDecode(value);
        if (!name || !bytes) throw StateError("Testbed secure store unreadable");
        read[std::string(name->begin(), name->end())] = *bytes;
    }
    entries = std::move(read);
}

void TestbedSecureStore::persist() const {
    if (!m_file) return;
    std::string text;
    for (const auto& [key, value] : entries) text += hexEncode(asBytes(key)) + " " + hexEncode(value) + "\n";
    const std::string temporary = m_file->string() + ".partial";
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) throw StateError("Testbed secure store unwritable");
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool flushed = ::fsync(file) == 0;
    ::close(file);
    if (!written || !flushed) throw StateError("Testbed secure store unwritable");
    std::filesystem::rename(temporary, *m_file);
    const int folder = ::open(m_file->parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// --- devices ----------------------------------------------------------------------

TestbedDevice::TestbedDevice(std::string name, int index)
    : m_name(std::move(name)),
      m_index(index),
      m_identity(std::make_unique<MeshIdentity>(MeshIdentity::create())),
      m_deviceId(m_identity->id()) {}

TestbedDevice::~TestbedDevice() = default;

std::string TestbedDevice::lanAddress() const { return "127.0.0." + std::to_string(m_index + 2); }

std::string TestbedDevice::bleAddress() const {
    const int low = m_index + 1;
    const char* digits = "0123456789ABCDEF";
    return std::string("02:00:00:00:00:") + digits[(low >> 4) & 15] + digits[low & 15];
}

// --- the bed ----------------------------------------------------------------------

TransportTestbed::TransportTestbed() : m_air(std::make_unique<MemoryBleAir>(m_timers)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-testbed-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw StateError("Testbed folder unavailable");
    m_root = pattern;
}

TransportTestbed::~TransportTestbed() {
    try {
        shutdownAll();
    } catch (...) {
        // A device that did not shut down in time is released anyway.
    }
    m_devices.clear();
    m_air.reset();
    VirtualTimerFactory::settle();
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

void TransportTestbed::addDevices(const std::vector<std::string>& names) {
    declareDevices(names);
    buildDevices();
}

void TransportTestbed::declareDevices(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto device = std::make_unique<TestbedDevice>(name, static_cast<int>(m_devices.size()));
        device->m_folder = m_root / name;
        std::filesystem::create_directories(device->m_folder);
        if (secureStoresInFiles) device->m_secureStore->keepIn(device->m_folder / "secure-store");
        m_devices.push_back(std::move(device));
    }
    seedContacts();
}

void TransportTestbed::buildDevices() {
    for (auto& device : m_devices) {
        if (!device->m_services) build(*device);
    }
}

TestbedDevice& TransportTestbed::device(const std::string& name) {
    for (auto& device : m_devices) {
        if (device->name() == name) return *device;
    }
    throw ArgumentError("No testbed device " + name);
}

std::vector<TestbedDevice*> TransportTestbed::devices() {
    std::vector<TestbedDevice*> all;
    for (auto& device : m_devices) all.push_back(device.get());
    return all;
}

void TransportTestbed::seedContacts() {
    // One recognition secret per pair, the same on both sides and held by
    // no other pair: a device recognises a contact by the tags of their
    // secret alone, so two pairs sharing one would let a device take a
    // stranger for its contact. The first two bytes name the pair.
    if (m_devices.size() > 256) throw ArgumentError("A testbed holds at most 256 devices");
    std::map<std::pair<std::size_t, std::size_t>, Bytes> secrets;
    for (std::size_t a = 0; a < m_devices.size(); ++a) {
        for (std::size_t b = a + 1; b < m_devices.size(); ++b) {
            Bytes secret(32);
            secret[0] = static_cast<std::uint8_t>(a);
            secret[1] = static_cast<std::uint8_t>(b);
            for (std::size_t i = 2; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(a * 67 + b * 13 + i);
            secrets.emplace(std::make_pair(a, b), std::move(secret));
        }
    }
    for (std::size_t self = 0; self < m_devices.size(); ++self) {
        TestbedDevice& device = *m_devices[self];
        if (device.running()) continue;
        ValueMap contacts;
        // What the pairing learnt from each contact's session hello, which
        // on every device of the bed announces groups and group media; a
        // restart reads it back from the identity's metadata.
        ValueMap features;
        for (std::size_t other = 0; other < m_devices.size(); ++other) {
            if (other == self) continue;
            if (!seedsContacts) break;
            const TestbedDevice& peer = *m_devices[other];
            if (strangers.contains({device.name(), peer.name()}) || strangers.contains({peer.name(), device.name()})) {
                continue;
            }
            PeerProfile profile;
            profile.id = peer.identity().id();
            profile.name = peer.name();
            profile.identity = peer.identity().publicKeys();
            const Bytes& secret = secrets.at(std::make_pair(std::min(self, other), std::max(self, other)));
            ValueMap record{{"profile", profile.toJson()}, {"verified", true}, {"secret", base64Encode(secret)}};
            if (seedsInPerson || inPersonPairs.contains({device.name(), peer.name()}) ||
                inPersonPairs.contains({peer.name(), device.name()})) {
                record.set("inPersonAuthorized", true);
            }
            contacts.set(profile.id, std::move(record));
            features.set(profile.id, true);
        }
        storeIdentity(device, contacts, features);
    }
}

void TransportTestbed::storeIdentity(TestbedDevice& device, const ValueMap& contacts, const ValueMap& features) {
    DiscoveryKeyring keyring(
        [this] { return wallClockStart + std::chrono::duration_cast<std::chrono::microseconds>(m_timers.now()); });
    ValueMap discovery = keyring.stored();
    discovery.set("contacts", contacts);
    ValueMap metadata{{"discovery", discovery}};
    if (!features.empty()) {
        metadata.set(kGroupCapabilitiesKey, features);
        metadata.set(kGroupMediaCapabilitiesKey, features);
    }
    const std::string exported = device.m_identity->exportSecretWithMetadata(metadata);
    const auto bytes = asBytes(exported);
    device.m_secureStore->entries[transport::kIdentityEntry] = Bytes(bytes.begin(), bytes.end());
    device.m_secureStore->persist();
}

void TransportTestbed::replaceIdentity(TestbedDevice& device) {
    shutdown(device);
    device.m_secureStore->entries.clear();
    device.m_identity = std::make_unique<MeshIdentity>(MeshIdentity::create());
    storeIdentity(device, ValueMap{}, ValueMap{});
    build(device);
}

void TransportTestbed::build(TestbedDevice& device) {
    // What a killed process of the device stored comes back.
    device.m_secureStore->reload();
    device.m_services = std::make_unique<AppServices>();
    AppServices& services = *device.m_services;
    auto settings = std::make_unique<QSettings>(QString::fromStdString((device.m_folder / "settings.ini").string()),
                                                QSettings::IniFormat);
    auto preferences = std::make_shared<SettingsPreferencesStore>(std::move(settings));
    run(preferences->reload());
    // The community rules are accepted, so the user may communicate; the
    // Bluetooth explanation was shown on an earlier run (the bed has no
    // screen to show it on).
    run(preferences->setInt(kCommunityTermsKey, 3));
    run(preferences->setBool(transport::TransportStart::kExplainedPreference, true));
    device.m_preferences = preferences;
    services.registerService<PreferencesStore>(device.m_preferences);
    auto gate = services.registerService(std::make_shared<AgeGateService>(
        std::make_shared<TestbedAgeRecords>(birthDates.contains(device.name()) ? birthDates.at(device.name())
                                                                               : std::string("1990-01-01")),
        m_timers, [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
    auto community = services.registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
    auto access = services.registerService(std::make_shared<ContactAccessService>(*preferences, gate));
    run(awaitShared(community->ready()));
    run(awaitShared(access->ready()));
    auto trusted = std::make_shared<TrustedPeersService>(services);
    run(trusted->init());
    services.registerService(trusted);
    auto blacklist = std::make_shared<BlacklistService>(services);
    run(blacklist->init());
    services.registerService(blacklist);
    device.m_login = services.registerService(
        std::make_shared<LoginController>(services, *preferences, ProfileMigrationMode::ordinary));
    run(awaitShared(device.m_login->ready()));
    device.m_login->userId = QString::fromStdString(device.deviceId());
    device.m_login->username = QString::fromStdString(device.name());

    const ProtocolClockFunction bedClock = [this] {
        return wallClockStart + std::chrono::duration_cast<std::chrono::microseconds>(m_timers.now());
    };
    device.m_database = std::make_unique<DatabaseService>(
        encryptedHistoryOptions((device.m_folder / "history.db").string(), SecretBytes(testHistoryKey(device.m_index))),
        bedClock, historyProtocolTimeOnBed ? bedClock : ProtocolClockFunction{});
    run(device.m_database->open());
    device.m_features = std::make_unique<FeatureStore>(*device.m_database);

    transport::TransportDependencies dependencies;
    dependencies.blacklist = blacklist;
    dependencies.communityPolicy = community;
    dependencies.contactAccess = access;
    dependencies.trustedPeers = trusted;
    dependencies.login = device.m_login;
    dependencies.preferences = device.m_preferences;
    dependencies.database = device.m_database.get();
    dependencies.timers = &m_timers;
    dependencies.wallClock = [this] {
        return wallClockStart + std::chrono::duration_cast<std::chrono::microseconds>(m_timers.now());
    };
    dependencies.secureStore = device.m_secureStore;
    dependencies.meshStores = [features = device.m_features.get()](DatabaseService* database) {
        MeshRouterStores stores;
        stores.queue = std::make_shared<DatabaseMeshStore>(*database);
        stores.publicPosts = std::make_shared<PublicMeshStore>(*features);
        stores.flags = std::make_shared<FeatureMeshStore>("area_flags", *features);
        stores.updates = std::make_shared<FeatureMeshStore>("area_updates", *features);
        stores.notices = std::make_shared<FeatureMeshStore>("area_notices", *features);
        return stores;
    };
    // Each device keeps its groups in its own history database, as the
    // application does, so they survive the device's restarts on the bed.
    dependencies.groupStore = [](DatabaseService* database, std::function<std::string()> localDeviceId) {
        return std::shared_ptr<GroupStore>(std::make_shared<GroupDatabaseStore>(*database, std::move(localDeviceId)));
    };
    dependencies.bleBackend = [this, &device](TimerFactory& timers,
                                              ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
        auto radio = m_air->createRadio(device.bleAddress());
        device.m_radio = radio.get();
        BitchatAdvertisingChannel* channel = bitchatChannel ? bitchatChannel(device) : nullptr;
        return std::make_unique<UniversalBleBackend>(std::move(radio), timers, std::move(now), channel);
    };
    dependencies.lanHost = transport::LanHostSettings{{device.lanAddress()}, 0};
    dependencies.dnsSdBrowser = m_dnsSd.viewedThrough([this, viewer = device.name()](DnsSdDiscoveredService service) {
        return viewFrom(viewer, std::move(service));
    });
    // Each device announces its LAN host on the bed's DNS-SD from its own
    // loopback address, as a device announces itself on a real network.
    if (announceHosts) dependencies.dnsSdBroadcaster = m_dnsSd.broadcasterAt(device.lanAddress());
    if (extendDevice) extendDevice(device, dependencies);

    std::shared_ptr<DeferredPrekeyStorage> vault = deferredPrekeyVault ? deferredPrekeyVault(device) : nullptr;
    std::shared_ptr<transport::NativeCurve> curve = internetCurve ? internetCurve(device) : nullptr;
    transport::OpenInternetSocket sockets = internetSockets ? internetSockets(device) : nullptr;
    device.m_transport = std::make_shared<transport::TransportService>(
        nullptr, bleTalkieProfile, vault, std::move(dependencies), std::move(sockets), curve,
        transport::InternetReminderHooks{});
    if (attachFeatures) attachFeatures(device, *device.m_transport);
    run(device.m_transport->initialize());
    services.registerService(device.m_transport);
}

void TransportTestbed::start(TestbedDevice& device) {
    run(device.transport().start());
    if (LanTransport* lan = device.transport().lanPeers().lanTransport()) {
        if (const auto port = lan->port()) device.m_ports.push_back(*port);
    }
}

void TransportTestbed::shutdown(TestbedDevice& device) {
    if (!device.running()) return;
    auto& transport = device.transport();
    run(awaitShared(transport.shutdown()));
    run(awaitShared(device.m_services->reset()));
    run(transport.settleIdentityStorage());
    run(device.m_database->closeAndWait());
    device.m_transport.reset();
    device.m_login.reset();
    device.m_services.reset();
    device.m_features.reset();
    device.m_database.reset();
    device.m_preferences.reset();
    device.m_radio = nullptr;
    closeRelaysTo(device.name());
    VirtualTimerFactory::settle();
}

void TransportTestbed::shutdownAll() {
    for (auto& device : m_devices) shutdown(*device);
}

void TransportTestbed::restart(TestbedDevice& device) {
    shutdown(device);
    build(device);
}

void TransportTestbed::setInRange(const std::string& a, const std::string& b, bool inRange) {
    m_air->setInRange(device(a).bleAddress(), device(b).bleAddress(), inRange);
}

namespace {

std::pair<std::string, std::string> lanPair(const std::string& a, const std::string& b) {
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

}  // namespace

void TransportTestbed::setLanCut(const std::string& a, const std::string& b, bool cut) {
    device(a);
    device(b);
    if (cut) {
        m_lanCuts.insert(lanPair(a, b));
    } else {
        m_lanCuts.erase(lanPair(a, b));
    }
    for (auto& [key, relay] : m_relays) {
        const auto& [viewer, host, port] = key;
        if (lanPair(viewer, host) == lanPair(a, b)) relay->setCut(cut);
    }
}

bool TransportTestbed::lanCut(const std::string& a, const std::string& b) const {
    return m_lanCuts.contains(lanPair(a, b));
}

std::pair<std::string, std::uint16_t> TransportTestbed::lanRoute(const std::string& viewer, const std::string& host,
                                                                 std::uint16_t hostPort) {
    auto& relay = m_relays[std::make_tuple(viewer, host, hostPort)];
    if (!relay) {
        relay = std::make_unique<TestbedLanRelay>(device(host).lanAddress(), hostPort);
        relay->setCut(lanCut(viewer, host));
    }
    return {"127.0.0.1", relay->port()};
}

std::vector<TestbedLanRelay*> TransportTestbed::lanRelays(const std::string& viewer, const std::string& host) const {
    std::vector<TestbedLanRelay*> found;
    for (const auto& [key, relay] : m_relays) {
        if (std::get<0>(key) == viewer && std::get<1>(key) == host) found.push_back(relay.get());
    }
    return found;
}

DnsSdDiscoveredService TransportTestbed::viewFrom(const std::string& viewer, DnsSdDiscoveredService service) {
    if (service.port <= 0 || service.port > 65535) return service;
    for (const auto& device : m_devices) {
        if (device->name() == viewer || !device->running()) continue;
        LanTransport* lan = device->transport().lanPeers().lanTransport();
        if (lan == nullptr || lan->port() != static_cast<std::uint16_t>(service.port)) continue;
        const auto [address, port] = lanRoute(viewer, device->name(), static_cast<std::uint16_t>(service.port));
        service.host = address;
        service.addresses = {address};
        service.port = port;
        break;
    }
    return service;
}

void TransportTestbed::closeRelaysTo(const std::string& host) {
    for (auto entry = m_relays.begin(); entry != m_relays.end();) {
        if (std::get<0>(entry->first) == host || std::get<1>(entry->first) == host) {
            entry = m_relays.erase(entry);
        } else {
            ++entry;
        }
    }
}

namespace {

// Work in flight that the main thread's loop does not deliver while it
// runs: storage steps, pooled jobs, and replies a helper process (a relay on
// loopback) still owes, which a loaded machine's helper gives later than the
// few short waits that make the loop quiet.
bool backgroundBusy() {
    return StorageWorker::stepsInFlight() > 0 || QThreadPool::globalInstance()->activeThreadCount() > 0 ||
           test::helperRepliesAwaited() > 0;
}

// A frame of a running animation on a screen (a spinning progress ring):
// the animation driver ticks on its own real-time clock and each tick
// redraws the window, whatever the bed does. Counted as work, such frames
// kept the loop from ever going quiet, and each step of virtual time waited
// out the busy limit in real time. What the frames change in the
// application still counts.
bool animationFrame(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::UpdateRequest) return true;
    return event->type() == QEvent::Timer && qobject_cast<QAnimationDriver*>(watched) != nullptr;
}

// Turns the main thread's event loop one wait at a time and tells whether a
// turn delivered anything: every event the application sees counts, except
// the wake-up that bounds the wait and the frames of running animations. A
// turn sleeps until something is ready instead of spinning.
class LoopTurns final : public QObject {
public:
    LoopTurns() {
        m_wake.setSingleShot(true);
        m_wake.setTimerType(Qt::PreciseTimer);
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~LoopTurns() override { QCoreApplication::instance()->removeEventFilter(this); }
    LoopTurns(const LoopTurns&) = delete;
    LoopTurns& operator=(const LoopTurns&) = delete;

    // Waits at most `wait` for something to be ready and delivers what is;
    // true when anything but the wake-up was delivered.
    bool turn(std::chrono::milliseconds wait) {
        m_delivered = 0;
        m_wake.start(wait);
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (dispatcher != nullptr) dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        m_wake.stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return m_delivered > 0;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &m_wake && !animationFrame(watched, event)) ++m_delivered;
        return QObject::eventFilter(watched, event);
    }

private:
    QTimer m_wake;
    std::size_t m_delivered = 0;
};

enum class RealWork { conditionHolds, quiet, neverQuiet };

// Says what kept the loop from going quiet when the bed gave up on it: a
// background job still in flight then meant virtual time moved past real
// work, which is where a loaded machine's time-outs come from.
void warnNeverQuiet() {
    qWarning().nospace() << "the test bed's event loop never went quiet (" << StorageWorker::stepsInFlight()
                         << " storage steps and " << QThreadPool::globalInstance()->activeThreadCount()
                         << " pooled jobs in flight); virtual time moves on";
}

// Runs real work until the condition holds or the loop has gone quiet:
// `kQuietTurns` waits in a row delivered nothing while no background job was
// in flight. Counting empty waits rather than measuring time since the last
// event keeps a process that was descheduled from taking its own pause for
// quiet: every wait starts after it runs again. A loop that never goes quiet
// (a source that keeps posting) is given up on after `kBusyLimit` of real
// time, so it cannot hold the bed; that time counts only while no background
// job is in flight: a storage step or pooled job the step set off is real
// work that ends, and giving up on it let virtual time-outs fire past it on a
// loaded machine (whose steps take longer than the limit), which a quiet
// machine never sees. A job that never ends is the test's time-out's.
RealWork runRealWork(const std::function<bool()>& condition) {
    constexpr int kQuietTurns = 3;
    constexpr std::chrono::milliseconds kTurnWait{5};
    constexpr qint64 kBusyLimitMs = 2000;
    LoopTurns turns;
    QElapsedTimer elapsed;
    elapsed.start();
    int emptyTurns = 0;
    while (!condition()) {
        if (emptyTurns >= kQuietTurns) return RealWork::quiet;
        if (elapsed.elapsed() > kBusyLimitMs) return RealWork::neverQuiet;
        const bool delivered = turns.turn(kTurnWait);
        const bool background = backgroundBusy();
        if (background) elapsed.restart();
        emptyTurns = delivered || background ? 0 : emptyTurns + 1;
    }
    return RealWork::conditionHolds;
}

}  // namespace

// Each step of virtual time waits for the real work it set off (sockets,
// storage, handshakes) to go quiet first: a fixed real-time wait let a
// loaded machine see virtual time-outs fire while a reply was still on
// its way, which a quiet machine never sees.
//
// Once the devices have gone quiet, nothing changes until the next virtual
// timer falls due: the steps before it are passed over at once instead of
// each waiting out the quiet check in real time (a long wait for an expiry
// was thousands of such checks). The steps keep their places, so the
// condition is read at the same virtual times it would have been.
bool TransportTestbed::advanceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds step{200};
    for (std::chrono::milliseconds passed{0}; passed < limit; passed += step) {
        if (condition()) return true;
        advance(step);
        const RealWork work = runRealWork(condition);
        if (work == RealWork::conditionHolds) return true;
        if (work == RealWork::neverQuiet) warnNeverQuiet();
        if (work != RealWork::quiet) continue;
        // The whole steps that end before the next timer is due (all that
        // are left when none is pending): none of them fires anything.
        const std::chrono::milliseconds left = limit - passed - step;
        const std::optional<std::chrono::milliseconds> due = m_timers.nextDue();
        std::chrono::milliseconds idle = due ? std::min(*due - std::chrono::milliseconds(1), left) : left;
        idle = step * (std::max(idle, std::chrono::milliseconds(0)) / step);
        if (idle > std::chrono::milliseconds(0)) {
            m_timers.advance(idle);
            passed += idle;
        }
    }
    return condition();
}

// As in advanceUntil, the whole steps before the next timer falls due are
// passed over at once once the loop is quiet: each would only have waited
// out the quiet check again with nothing to fire (a Bluetooth line spent
// nearly all its real time so), and the step that reaches the timer still
// runs as one step of its own.
bool TransportTestbed::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds step) {
    for (std::chrono::milliseconds passed{0};; passed += step) {
        const RealWork work = runRealWork(condition);
        if (work == RealWork::conditionHolds) return true;
        if (passed >= limit) return false;
        if (work == RealWork::neverQuiet) warnNeverQuiet();
        if (work == RealWork::quiet && step > std::chrono::milliseconds(0)) {
            const std::chrono::milliseconds left = limit - passed - step;
            const std::optional<std::chrono::milliseconds> due = m_timers.nextDue();
            std::chrono::milliseconds idle = due ? std::min(*due - std::chrono::milliseconds(1), left) : left;
            idle = step * (std::max(idle, std::chrono::milliseconds(0)) / step);
            if (idle > std::chrono::milliseconds(0)) {
                m_timers.advance(idle);
                passed += idle;
            }
        }
        advance(step, step);
    }
}

bool TransportTestbed::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The limit counts real time in which nothing happened: the loop
    // delivered nothing and no background job was in flight. A loaded
    // machine takes longer over the same real work (sockets, storage,
    // handshakes) without any of it hanging, and the limit is there to catch
    // the hang, not the slow machine. Twelve limits in all bound a loop that
    // never stops delivering.
    constexpr qint64 kBusyLimits = 12;
    LoopTurns turns;
    QElapsedTimer idle;
    QElapsedTimer total;
    idle.start();
    total.start();
    while (!condition()) {
        if (idle.elapsed() > limit.count() || total.elapsed() > kBusyLimits * limit.count()) return false;
        if (turns.turn(std::chrono::milliseconds(10)) || backgroundBusy()) idle.restart();
    }
    return true;
}

namespace {

// Lets the storage workers and the pooled jobs finish what they hold before
// virtual time moves on, and hands their results to the loop: otherwise a
// step of virtual time could pass while a reply still sits on another
// thread, which on a loaded machine makes a time-out fire that never fires
// on a quiet one. Bounded in real time, and in passes once nothing is busy,
// so a source that keeps posting cannot hold the bed.
void settleBackground() {
    constexpr qint64 kBusyLimitMs = 2000;
    constexpr int kIdlePasses = 64;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer elapsed;
    elapsed.start();
    while (backgroundBusy() && elapsed.elapsed() < kBusyLimitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
    }
    for (int pass = 0; pass < kIdlePasses && dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents);
         ++pass) {
    }
}

}  // namespace

void TransportTestbed::advance(std::chrono::milliseconds duration, std::chrono::milliseconds step) {
    for (std::chrono::milliseconds passed{0}; passed < duration; passed += step) {
        settleBackground();
        m_timers.advance(std::min(step, duration - passed));
        VirtualTimerFactory::settle();
    }
}

std::vector<std::uint16_t> TransportTestbed::openPorts() const {
    std::vector<std::uint16_t> open;
    for (const auto& device : m_devices) {
        for (const std::uint16_t port : device->m_ports) {
            for (const std::string& address : {std::string("127.0.0.1"), device->lanAddress()}) {
                QTcpSocket probe;
                probe.connectToHost(QString::fromStdString(address), port);
                if (probe.waitForConnected(500)) {
                    open.push_back(port);
                    probe.abort();
                }
            }
        }
    }
    return open;
}

}  // namespace ulvox
