// TransportTestbed: the one bed on which transport, messaging and contacts
// tests run whole devices side by side in one process. Every device is
// built in one place (build) from its own folder: an encrypted history with
// a test key, an in-memory secure store, a settings file, the login and
// the contact policies, a real Bluetooth transport on the shared air, and
// a TransportService whose LAN host listens on the device's own loopback
// address (127.0.0.N, any free port). A device can be rebuilt over its
// folder and keys, as a restart finds them.
//
// Shared by every device: one virtual time (the timers and the protocol
// clock), one Bluetooth air with range set per pair, and one in-memory
// DNS-SD that both announces and browses. Loopback sockets, the storage
// worker and the memory radio keep real work on the event loop: runUntil
// spins the loop (bounded in real time) while virtual time stands; advance
// first lets the storage workers and pooled jobs finish what they hold
// (bounded in real time), then moves virtual time and settles the loop, so
// a loaded machine does not see time-outs fire that a quiet one never does.
//
// The devices find each other's LAN hosts through the DNS-SD only, each
// behind a relay of the bed (one per viewer and host), so the LAN between a
// pair can be cut: the relays then refuse new connections and drop the open
// ones.
//
// Contacts are seeded as a restart finds them: each device's identity names
// the others as verified contacts, with one recognition secret per pair,
// and holds the group features the pairing learnt from each of them.
// A bed told not to seed them starts with strangers, who pair for real;
// single pairs can be left strangers as well.
// Later tests add services per device through `extendDevice`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/transport_service/testing/memory_dns_sd.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_lan_relay.h"

namespace ulvox {

class AppServices;
class BitchatAdvertisingChannel;
class DatabaseService;
class DeferredPrekeyStorage;
class FeatureStore;
class LoginController;
class MemoryBleRadio;
class PreferencesStore;

namespace transport {
class NativeCurve;
class TransportService;
}  // namespace transport

// A shared result as a task, for run().
template <typename T>
QCoro::Task<T> awaitShared(SharedResult<T> result) {
    co_return co_await result;
}

// An in-memory secure store: what the keyring would hold, kept across a
// device's restarts. Kept in a file as well once told so, for a device
// whose process is killed and started again: every change rewrites the
// file whole (a temporary file, flushed and renamed), and reload() reads it
// back. For tests only; the application never keeps secrets this way.
class TestbedSecureStore final : public SecureKeyStore {
public:
    // Keeps the entries in `file` from now on, reading it when it exists.
    void keepIn(std::filesystem::path file);
    // Reads the entries back from the file, when kept in one.
    void reload();
    // Writes the entries to the file, when kept in one.
    void persist() const;

    QCoro::Task<std::optional<SecretBytes>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, SecretBytes value) override;
    QCoro::Task<bool> containsKey(std::string key) override;
    QCoro::Task<void> remove(std::string key) override;
    QCoro::Task<std::vector<std::string>> readAllNames() override;
    QCoro::Task<void> removeAll() override;

    std::map<std::string, Bytes> entries;

private:
    std::optional<std::filesystem::path> m_file;
};

class TestbedDevice {
public:
    TestbedDevice(std::string name, int index);
    ~TestbedDevice();

    const std::string& name() const { return m_name; }
    // 127.0.0.N, N from 2: 127.0.0.1 stays the loopback every host binds first.
    std::string lanAddress() const;
    std::string bleAddress() const;
    const std::filesystem::path& folder() const { return m_folder; }
    const MeshIdentity& identity() const { return *m_identity; }
    // The device identifier its login holds: the first identity's id, kept
    // when the identity is replaced.
    const std::string& deviceId() const { return m_deviceId; }

    bool running() const { return m_transport != nullptr; }
    transport::TransportService& transport() const { return *m_transport; }
    LoginController& login() const { return *m_login; }
    AppServices& services() const { return *m_services; }
    MemoryBleRadio* radio() const { return m_radio; }
    TestbedSecureStore& secureStore() const { return *m_secureStore; }
    // The history of the running device.
    DatabaseService& database() const { return *m_database; }

private:
    friend class TransportTestbed;

    std::string m_name;
    int m_index;
    std::filesystem::path m_folder;
    std::unique_ptr<MeshIdentity> m_identity;
    std::string m_deviceId;
    std::shared_ptr<TestbedSecureStore> m_secureStore = std::make_shared<TestbedSecureStore>();
    // Rebuilt at every start of the device.
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_features;
    std::unique_ptr<AppServices> m_services;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<PreferencesStore> m_preferences;
    std::shared_ptr<transport::TransportService> m_transport;
    MemoryBleRadio* m_radio = nullptr;
    // The loopback ports its LAN host listened on.
    std::vector<std::uint16_t> m_ports;
};

class TransportTestbed {
public:
    static constexpr std::chrono::milliseconds kRunLimit{5000};
    static constexpr const char* kTestKeyEntry = "ulvox_testbed_history_key";

    TransportTestbed();
    ~TransportTestbed();
    TransportTestbed(const TransportTestbed&) = delete;
    TransportTestbed& operator=(const TransportTestbed&) = delete;

    // Adds the devices, seeds each as the others' verified contact, then
    // builds and initialises every one (registered, not started).
    void addDevices(const std::vector<std::string>& names);
    // Adds and seeds the devices as addDevices does but builds none, so a
    // test can fork before any device makes a Qt object or a thread; build
    // them with buildDevices().
    void declareDevices(const std::vector<std::string>& names);
    // Builds every device not built yet, over its folder and keys.
    void buildDevices();
    // Whether devices added from now on keep their secure stores in a file
    // of their folder, so a device whose process was killed comes back with
    // the keys it stored.
    bool secureStoresInFiles = false;
    TestbedDevice& device(const std::string& name);
    std::vector<TestbedDevice*> devices();

    // Runs at the end of each build, before the transport is initialised:
    // later tests register their real services here.
    std::function<void(TestbedDevice&, transport::TransportDependencies&)> extendDevice;
    // Runs once the device's transport is built, before it is initialised,
    // at every build: the features a test takes part with register on it
    // here, as the composition root registers them.
    std::function<void(TestbedDevice&, transport::TransportService&)> attachFeatures;
    // The native Bitchat advertising channel each device's Bluetooth backend
    // is built with (it must outlive the device); absent or null, none, as
    // on Linux, and the device serves no Bitchat peripheral.
    std::function<BitchatAdvertisingChannel*(TestbedDevice&)> bitchatChannel;
    // The deferred prekey vault and the native curve each device's transport
    // is built with (private internet starts only with both); absent, none.
    std::function<std::shared_ptr<DeferredPrekeyStorage>(TestbedDevice&)> deferredPrekeyVault;
    std::function<std::shared_ptr<transport::NativeCurve>(TestbedDevice&)> internetCurve;
    // The relay sockets each device's private internet opens; absent, none,
    // and a device never reaches a relay.
    std::function<transport::OpenInternetSocket(TestbedDevice&)> internetSockets;
    // Where the bed's wall clock starts; it moves with virtual time. A bed
    // whose devices talk to real relays starts it at the real time, for the
    // relays judge expirations by their own clock.
    ProtocolTime wallClockStart{std::chrono::seconds(1767225600)};
    // The live Bluetooth talkie profile the devices built from now on are
    // given; absent, none, as on Linux, so their sessions never negotiate
    // live talkie and no talkie clip can be repaired between them.
    std::optional<transport::BleTalkieProfile> bleTalkieProfile;

    // The birth date ("YYYY-MM-DD") the age gate of a device built from now
    // on reads, by device name; absent, 1990-01-01 (an adult). The bed's
    // local date is 2026-12-16.
    std::map<std::string, std::string> birthDates;

    // Whether the devices built from now on announce their LAN hosts on the
    // bed's DNS-SD, so the others find them and connect by themselves.
    bool announceHosts = true;

    // Whether the histories of the devices built from now on read their
    // protocol time (the deadlines of moments and incoming files) on the
    // bed's virtual clock, as their timers run; without, on a clock of real
    // time started with each history.
    bool historyProtocolTimeOnBed = false;

    // Whether addDevices seeds every new device as the others' verified
    // contact; without, the devices know nobody until they pair.
    bool seedsContacts = true;
    // Pairs of device names (in either order) that addDevices leaves
    // strangers to each other although it seeds contacts: both may still be
    // contacts of a third device.
    std::set<std::pair<std::string, std::string>> strangers;
    // Whether the contacts addDevices seeds were added in person, as an
    // in-person recording leaves them: authorized contacts.
    bool seedsInPerson = false;
    // Pairs of device names (in either order) whose seeded contacts were
    // added in person although seedsInPerson is off.
    std::set<std::pair<std::string, std::string>> inPersonPairs;

    void start(TestbedDevice& device);
    // Shuts the transport down, settles its identity storage and releases
    // the device's graph; its folder and secure store stay.
    void shutdown(TestbedDevice& device);
    void shutdownAll();
    // Shuts down and builds again over the same folder and keys.
    void restart(TestbedDevice& device);
    // Shuts the device down and builds it again as after a lost key store:
    // a new mesh identity that knows no contacts, while the device
    // identifier, the settings and the history stay.
    void replaceIdentity(TestbedDevice& device);

    // Radio range between two devices (every pair starts in range).
    void setInRange(const std::string& a, const std::string& b, bool inRange);
    // Cuts the LAN between two devices (both ways) or joins it again.
    void setLanCut(const std::string& a, const std::string& b, bool cut);
    bool lanCut(const std::string& a, const std::string& b) const;
    // The address and port under which `viewer` reaches the host `host`
    // listens on (its relay), as `viewer`'s DNS-SD resolves it.
    std::pair<std::string, std::uint16_t> lanRoute(const std::string& viewer, const std::string& host,
                                                   std::uint16_t hostPort);
    // The relays from `viewer` to `host`'s ports.
    std::vector<TestbedLanRelay*> lanRelays(const std::string& viewer, const std::string& host) const;

    // Spins the event loop until the condition holds, at most `limit` of
    // real time in which nothing happens (nothing delivered, no background
    // job in flight), and twelve times that in all; virtual time stands
    // still meanwhile. The loop sleeps while
    // nothing is ready, so a waiting bed leaves the machine's cores to the
    // work it waits for.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kRunLimit);
    // Moves virtual time in steps, settling the loop after each; before each
    // step, background work in flight is waited for.
    void advance(std::chrono::milliseconds duration, std::chrono::milliseconds step = std::chrono::milliseconds(100));
    // Moves virtual time in small steps until the condition holds; after
    // each step the real work it set off is run until the loop goes quiet.
    // False once `limit` of virtual time has passed.
    bool advanceUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs real work until the condition holds, and moves virtual time one
    // `step` whenever the loop has gone quiet before it does: nothing
    // delivered over a few short waits and no background job in flight (a
    // storage step, a pooled job, a reply a helper process still owes:
    // test_support/helper_replies.h).
    // Virtual time-outs then only ever see time the devices spent waiting,
    // never the time a loaded machine took to do their real work (sockets,
    // storage, handshakes). False once `limit` of virtual time has passed.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                   std::chrono::milliseconds step = std::chrono::milliseconds(100));
    // Runs the task to its end, on real time for real work, bounded.
    // StateError "Testbed task did not finish in time" past the limit.
    template <typename T>
    T run(QCoro::Task<T> task, std::chrono::milliseconds limit = kRunLimit) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        if (!runUntil([&result] { return result.isFinished(); }, limit)) {
            throw StateError("Testbed task did not finish in time");
        }
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    VirtualTimerFactory& timers() { return m_timers; }
    MemoryBleAir& air() { return *m_air; }
    MemoryDnsSd& dnsSd() { return m_dnsSd; }
    // Loopback TCP ports some device of the bed still listens on.
    std::vector<std::uint16_t> openPorts() const;

private:
    void build(TestbedDevice& device);
    void seedContacts();
    // Writes the device's identity, with the discovery contacts and the
    // contacts' group features (id to flag) given, into its secure store, as
    // its transport loads it.
    void storeIdentity(TestbedDevice& device, const ValueMap& contacts, const ValueMap& features);
    // A resolved service as `viewer` sees it: another device's host behind
    // its relay.
    DnsSdDiscoveredService viewFrom(const std::string& viewer, DnsSdDiscoveredService service);
    void closeRelaysTo(const std::string& host);

    VirtualTimerFactory m_timers;
    std::unique_ptr<MemoryBleAir> m_air;
    MemoryDnsSd m_dnsSd;
    std::filesystem::path m_root;
    std::vector<std::unique_ptr<TestbedDevice>> m_devices;
    // Keyed by viewer, host and the host's port.
    std::map<std::tuple<std::string, std::string, std::uint16_t>, std::unique_ptr<TestbedLanRelay>> m_relays;
    // Unordered pairs, the smaller name first.
    std::set<std::pair<std::string, std::string>> m_lanCuts;
};

}  // namespace ulvox
