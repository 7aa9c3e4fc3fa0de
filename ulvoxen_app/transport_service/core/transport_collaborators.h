// The arguments of the transport service: the record of its collaborators,
// which the shell's service graph builds from the registry, and the small
// records of the other constructor arguments. Every platform-facing
// collaborator (clock and timers, randomness, the secure key store, the
// Bluetooth backend, the LAN host's addresses and port, the mesh stores) is
// injected here, so tests run the service on virtual time, in memory and on
// loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox {

class AppUi;
class BeaconMode;
class DnsSdBrowserFactory;
class DnsSdBroadcaster;
class BleBackend;
class BlacklistService;
class CommunityPolicyService;
class ConnectionHealthManager;
class ConnectionService;
class ContactAccessService;
class DatabaseService;
class LoggingService;
class LoginController;
class MessageService;
class PreferencesStore;
class SecureKeyStore;
class TimerFactory;
class TrustedPeersService;
class WebCryptoEncryptionService;
struct MeshRouterStores;
class FastLaneBackend;
class GroupStore;
struct HotspotFastLaneHooks;

namespace transport {

class TransportDevices;
class TransportFileSide;

// The live Bluetooth talkie profile; absent where live Bluetooth talkie is
// unavailable.
struct BleTalkieProfile {
    int bitsPerSecond = 6000;
    std::chrono::milliseconds controlLifetime{1000};
    std::chrono::milliseconds frameLifetime{600};
    int maximumPacketBytes = 23;
    int maximumSignalBytes = 600;
    int packetsPerWrite = 16;
    std::chrono::milliseconds preroll{140};
};

// The two reminder callbacks of private internet.
struct InternetReminderHooks {
    std::function<void(std::int64_t id)> cancel;
    // Answers whether the reminder was scheduled.
    std::function<QCoro::Task<bool>(std::int64_t id, ProtocolTime due, std::function<bool()> current)> schedule;
};

class TransportBluetoothPermissions;
class TransportBluetoothPrompt;

// The private-internet relay socket (ulvox_transport/nostr) and curve: the
// service only stores them and hands them to private internet's objects.
// The opener makes a socket for a relay address and a current-check.
class PrivateInternetSocket;
class NativeCurve;
using OpenInternetSocket =
    std::function<std::shared_ptr<PrivateInternetSocket>(std::string address, std::function<bool()> current)>;

// The four notifier callbacks; each does nothing without a notification
// controller.
struct TransportNotifiers {
    std::function<void(std::string postId)> areaAlert;
    std::function<void(std::string groupId, std::string details)> groupMessage;
    std::function<void(std::string discoveredId, std::string knownId)> peerRecognized;
    std::function<void(std::string deviceId)> userNearby;
};

// Builds the Bluetooth backend on the protocol clock.
using BleBackendFactory = std::function<std::unique_ptr<BleBackend>(TimerFactory& timers, ProtocolClockFunction now)>;

// The mesh router's stores over the history database.
using MeshStoresFactory = std::function<MeshRouterStores(DatabaseService* database)>;

// The private group engine's store over the history database, keyed by the
// local device id the callback answers.
using GroupStoreFactory =
    std::function<std::shared_ptr<GroupStore>(DatabaseService* database, std::function<std::string()> localDeviceId)>;

// Where the LAN host listens.
struct LanHostSettings {
    // Empty: the system's addresses.
    std::vector<std::string> bindAddresses;
    std::uint16_t port = 45821;
    // The most LAN sessions, incoming and outgoing, held at once.
    int maxSessions = 16;
    // A network whose only interface is loopback (a namespace of its own,
    // the test bed) names 127.0.0.N (N > 1) addresses as its LAN: the hosts
    // then list them as they list any other, so invitations and announced
    // addresses carry them. 127.0.0.1 itself is never listed.
    bool listLoopbackAliases = false;
};

// The transport service's collaborators. Getters are read at the moment of
// use; an absent optional member is read as the Parts describe.
struct TransportDependencies {
    std::shared_ptr<TransportDiscoveryService> discovery;
    std::shared_ptr<AppUi> appUi;
    std::shared_ptr<TransportBatterySource> batterySource;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<CommunityPolicyService> communityPolicy;
    std::function<std::shared_ptr<ConnectionHealthManager>()> connectionHealth;
    std::function<std::shared_ptr<ConnectionService>()> connections;
    std::shared_ptr<ContactAccessService> contactAccess;
    DatabaseService* database = nullptr;
    // The people list and the hotspot preparation; absent: none.
    std::function<std::shared_ptr<TransportDevices>()> devices;
    std::shared_ptr<TransportFieldDiagnostics> fieldDiagnostics;
    std::shared_ptr<LoggingService> logging;
    std::shared_ptr<LoginController> login;
    std::function<std::shared_ptr<MessageService>()> messages;
    TransportNotifiers notifiers;
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<TrustedPeersService> trustedPeers;
    std::shared_ptr<WebCryptoEncryptionService> webCrypto;

    // Injected platform collaborators. Timers must outlive the service;
    // protocol time is built over their monotonic source and `wallClock`.
    TimerFactory* timers = nullptr;
    std::function<ProtocolTime()> wallClock;
    std::function<void(std::span<std::uint8_t>)> random;
    // The libsecret store in the application, a memory store in tests.
    std::shared_ptr<SecureKeyStore> secureStore;
    // Default: the platform's backend.
    BleBackendFactory bleBackend;
    // Byte rate of every Bluetooth link's send queue; absent, the Bluetooth
    // transport's own. 0 writes without pacing, for benchmarks that measure
    // what the writes cost rather than how long the pacing waits.
    std::optional<int> bleSendBytesPerSecond;
    LanHostSettings lanHost;
    MeshStoresFactory meshStores;

    // The group engine's store; required (the service graph builds it over
    // the history database).
    GroupStoreFactory groupStore;
    // The private room store of start-up's account; absent, none is read.
    // The introductions port is an outside change notice followed beside
    // the transport's own introduction service.
    PrivateRoomStoreFactory privateRoomStore;
    // The private room service of an account; absent, private rooms are not
    // offered.
    PrivateRoomServiceFactory privateRoomService;
    std::shared_ptr<TransportIntroductions> introductions;
    // The message service's mark of a sent text a relay took into custody
    // (the graph binds the acknowledgement service's); absent, nothing is
    // marked.
    std::function<QCoro::Task<void>(std::string messageId, std::size_t count)> recordRelayAcceptance;

    // The transport's life: the LAN browser (absent: no LAN discovery), the
    // Bluetooth permissions (absent: granted as on a desktop system) and
    // the explanation shown once before they are asked (absent: none can
    // be shown, so Bluetooth waits for a screen).
    std::shared_ptr<DnsSdBrowserFactory> dnsSdBrowser;
    std::shared_ptr<TransportBluetoothPermissions> blePermissions;
    std::shared_ptr<TransportBluetoothPrompt> bluetoothPrompt;
    // Fast lanes and transfer control: the message service's file side
    // (absent answers as a device that takes no file).
    std::shared_ptr<TransportFileSide> fileSide;
    // The backend serving the hotspot medium; absent: the platform's.
    std::function<std::shared_ptr<FastLaneBackend>(HotspotFastLaneHooks hooks)> hotspotFastLaneBackend;
    // Deferred delivery: the stores (the text outbox among them) and the
    // message service's deferred side (absent keeps nothing and admits
    // nothing).
    DeferredStoreFactories deferredStores;
    std::shared_ptr<TransportDeferredMessages> deferredMessages;
    // Private internet: its own objects, built when it starts (absent, it
    // never starts).
    PrivateInternetFactories privateInternet;
    // The relays private internet offers by default, as secure WebSocket
    // addresses; absent, the two public relays of the release. A test bed
    // names its own.
    std::optional<std::vector<std::string>> privateInternetRelays;
    // The DNS-SD broadcaster of the host announcement (absent: this device
    // is not announced on the local network while it hosts).
    std::shared_ptr<DnsSdBroadcaster> dnsSdBroadcaster;
    // Identity changes and in-person additions: the shell's reader of the
    // application's native focus (absent: the foreground flag answers).
    std::function<std::optional<bool>()> nativeFocus;
};

}  // namespace transport
}  // namespace ulvox
