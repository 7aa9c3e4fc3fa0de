// BleMeshTransport: turns the Bluetooth Low Energy radio into mesh links.
// It scans and advertises on a power schedule, opens links in both roles
// over the own GATT service, greets each link with a hello, hands every
// complete mesh frame to the router in the event-loop turn that delivered
// its last fragment, writes through each link's paced send queue, shares
// the radio with Bitchat links and lends signal readings to finding.
//
// The class is spread over files by responsibility:
//   ble_mesh_transport.cpp   life: start, the 1 s maintenance, schedules,
//                            pause and disposal
//   ble_mesh_links.cpp       connecting, opening, hello sending, closing,
//                            removal and back-off
//   ble_mesh_receive.cpp     the receive path, the hello rules and the
//                            peer a hello bound, across alias rotations
//   ble_mesh_bitchat.cpp     Bitchat reservations and preemptions
//   ble_signal_leases.cpp    finding and people signal leases
//
// Every timer runs on the injected timer factory and every time stamp comes
// from the router's clock, so the whole transport runs on virtual time.
// Background failures never reach a caller: they go to the error callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleBitchatLink;
class BleFindingRoleLease;
class BleFindingScanLease;
class BleFindingSignalLease;
class BlePeopleSignalLease;
class BitchatSendQueue;
class BitchatWriteScope;
class BleReassembler;
class BleSendQueue;
class Timer;
class TimerFactory;
struct BleFrame;
struct PeerProfile;

inline constexpr const char* kInvalidBleHello = "Invalid BLE hello";

// A challenge of the hello: 24 characters of standard base64 for 16 bytes.
bool bleValidOpeningNonce(const std::string& nonce);

// One own-mesh Bluetooth connection.
struct BleLink {
    std::string device;
    BleRole role = BleRole::central;
    ProtocolTime openedAt;
    std::string localId;
    std::unique_ptr<BleReassembler> reassembler;
    std::unique_ptr<BleSendQueue> queue;
    // A central draws it; a peripheral takes the one of the central's hello.
    std::uint32_t openingNonce = 0;
    std::optional<std::string> peerId;
    // Whether the hello that set `peerId` proved it (see BleHelloProof): only
    // then is the link the router's direct route to that peer.
    bool peerProved = false;
    // (peer id, challenge) answered by a central, or issued by a peripheral.
    std::optional<std::pair<std::string, std::string>> acceptedChallenge;
    std::optional<std::pair<std::string, std::string>> issuedChallenge;
    bool advertisesPeripheral = false;
    bool peerPeripheral = false;
    bool ready = false;
    bool closing = false;
    bool removed = false;
    std::optional<ProtocolTime> helloSentAt;
    std::optional<ProtocolTime> lastReceivedAt;
    // The field-test attempt the link belongs to, while a test records it.
    std::optional<std::int64_t> fieldAttempt;

    BleLink();
    ~BleLink();
    // "c:" or "p:" and the device.
    std::string key() const { return blePhysicalKey(role, device); }
    // "ble:" and the key.
    std::string meshLink() const { return "ble:" + key(); }
};

struct BleMeshTransportOptions {
    // Called with every background failure.
    std::function<void(std::exception_ptr)> onError;
    // Whether the application is in the foreground.
    std::function<bool()> foreground;
    // Counts packets (outgoing, bytes); optional. Its failures are ignored.
    std::function<void(bool, std::size_t)> onPacket;
    // Optional; must outlive the transport.
    BleFieldRecorder* fieldDiagnostics = nullptr;
    // Byte rate of every link's send queue; 0 writes without pacing.
    int sendBytesPerSecond = 8192;
    // Whether a presence signed by `announced` is recognised as the contact
    // behind `bound`, the alias a link's hello named. A ready link's peer
    // follows the contact's next alias only on its word; without it a link
    // keeps the alias of its hello.
    std::function<bool(const std::string& bound, const PeerProfile& announced)> sameContact;
};

class BleMeshTransport : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kMaintenancePeriod{1};
    static constexpr std::chrono::seconds kConnectTimeout{20};
    static constexpr std::chrono::seconds kHelloRepeat{3};
    static constexpr std::chrono::seconds kNotReadyLimit{30};
    static constexpr std::chrono::seconds kSilenceLimit{180};
    static constexpr std::chrono::seconds kAvailabilityHoldOff{30};
    static constexpr std::chrono::seconds kCloseNoticeWait{2};
    static constexpr std::chrono::seconds kRouterSendTimeout{120};
    static constexpr std::chrono::seconds kScanStartWindow{30};
    static constexpr std::size_t kScanStartsPerWindow = 5;
    static constexpr std::size_t kReadyLimit = 6;
    static constexpr std::size_t kLinkLimit = 12;
    static constexpr std::size_t kRememberedDevices = 128;
    static constexpr int kHelloVersion = 4;
    static constexpr std::size_t kLargestHello = 256;
    static constexpr std::size_t kFindingLeaseLimit = 1000;

    struct Backoff {
        ProtocolTime after;
        int attempts = 0;
    };

    // Starts nothing. The backend, timers and router must outlive it.
    BleMeshTransport(BleBackend& backend, TimerFactory& timers, BleMeshRouterPort& router,
                     BleMeshTransportOptions options);
    ~BleMeshTransport() override;
    BleMeshTransport(const BleMeshTransport&) = delete;
    BleMeshTransport& operator=(const BleMeshTransport&) = delete;

    // Life.
    QCoro::Task<void> start(bool requestPermission = false);
    QCoro::Task<void> maintain();
    QCoro::Task<void> pause();
    // Every call answers the first call's disposal.
    SharedResult<void> dispose();
    void setHighPerformance(bool on);
    void setPowerSchedule(PowerSchedule schedule);

    BleStatus status() const { return m_status; }
    bool highPerformance() const { return m_highPerformance; }
    bool isStarted() const { return m_started; }
    bool isDisposed() const { return m_disposed; }
    bool isScanning() const { return m_scanning; }
    bool isAdvertising() const { return m_advertising; }
    // The schedule in force.
    PowerSchedule schedule() const;

    // Links.
    std::size_t linkCount() const;
    std::size_t allLinkCount() const { return m_links.size(); }
    bool ownsPhysicalLink(const std::string& meshLinkId) const;
    void disconnectLink(const std::string& meshLinkId);
    // The field-test attempt that owns the live link `meshLinkId` ("ble:" and
    // its key) whose hello named `peer`, if the recorder still owns it.
    std::optional<std::int64_t> fieldAttempt(const std::string& meshLinkId, const std::string& peer) const;
    // The link under a key ("c:DEVICE"), if any.
    std::shared_ptr<const BleLink> link(const std::string& key) const;
    std::optional<Backoff> backoff(const std::string& device) const;
    std::optional<Backoff> foreignBackoff(const std::string& device) const;
    std::size_t deliveriesInFlight() const { return m_deliveries.size(); }
    // Owned background steps not yet ended; none once disposed.
    std::size_t backgroundSteps() const { return m_tasks.pendingCount(); }

    // Bitchat links.
    std::shared_ptr<BleBitchatLink> reserveBitchatLink(std::function<bool()> current, std::string device,
                                                       std::function<QCoro::Task<void>()> release,
                                                       std::function<QCoro::Task<void>()> open, BleRole role);
    void setBitchatDiscovery(bool on);
    bool bitchatDiscovery() const { return m_bitchatDiscovery; }
    std::uint64_t addWritePriorityListener(std::function<void()> listener);
    void removeWritePriorityListener(std::uint64_t id);
    bool hasPendingUlvoxWrites() const;
    std::size_t bitchatLinkCount() const { return m_bitchatLinks.size(); }
    bool radioReady() const { return m_radioReady; }
    std::uint64_t radioGeneration() const { return m_radioGeneration; }
    // The Bitchat links to close so that an own link fits (see the .cpp).
    std::vector<std::shared_ptr<BleBitchatLink>> bitchatPreemptionsFor(std::optional<std::size_t> attached,
                                                                      std::optional<std::string> device,
                                                                      std::optional<std::size_t> pending) const;

    // Signal leases.
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(MeshDirectIngress ingress,
                                                                std::function<bool()> holderCurrent);
    std::shared_ptr<BleFindingRoleLease> openFindingRole(bool central, std::function<std::optional<std::string>()> peer,
                                                         std::function<bool()> holderCurrent);
    std::shared_ptr<BleFindingScanLease> openFindingScan(std::function<bool()> holderCurrent);
    std::shared_ptr<BlePeopleSignalLease> capturePeopleSignals(std::function<bool()> holderCurrent);
    void refreshFindingScans();
    bool findingScanActive() const { return m_findingScanActive; }

    // For the leases and Bitchat links.
    ProtocolTime now() const { return m_router.now(); }
    BleMeshRouterPort& router() { return m_router; }
    TimerFactory& timers() { return m_timers; }
    BleBackend& backend() { return m_backend; }
    void reportError(std::exception_ptr error) const;
    // Live: started, not disposed, ready, neither closing nor removed, and
    // still the link under its key.
    bool linkLive(const BleLink& link) const;

Q_SIGNALS:
    // Status, links or signal readings changed. Nothing after disposal.
    void changes();

private:
    // The field recorder, only while it records.
    BleFieldRecorder* fieldRecorder() const;
    bool fieldForeground() const;
    void retireFieldAttempt(std::optional<std::int64_t>& attempt);
    void retireFieldRun();
    friend class BleBitchatLink;
    friend class BlePeopleSignalLease;
    friend class BleFindingScanLease;
    friend class BleFindingRoleLease;
    friend class BleFindingSignalLease;
    friend class BitchatSendQueue;

    using LinkPtr = std::shared_ptr<BleLink>;

    // Life (ble_mesh_transport.cpp).
    QCoro::Task<void> maintainPass();
    QCoro::Task<void> runPermission();
    void changed();
    void applyScheduleChange(const std::function<void()>& change, bool always);
    QCoro::Task<void> availabilityChanged(BleAvailability availability);
    QCoro::Task<void> disposeSteps();
    void closeLeasesForPause();
    void closePeopleSignals();
    // What pause and dispose both do first: the people signals closed, the
    // Bitchat links retired (and answered, for closing), the leases closed
    // and the maintenance timer stopped.
    std::vector<std::shared_ptr<BleBitchatLink>> stopForShutdown();
    // Waits for a maintenance pass under way, if any.
    QCoro::Task<void> awaitMaintenance();

    // Links (ble_mesh_links.cpp).
    void onEvent(const BleEvent& event);
    QCoro::Task<void> handleEvent(BleEvent event);
    QCoro::Task<void> connectDevice(std::string device, bool fromScan);
    LinkPtr openLink(const std::string& device, BleRole role);
    QCoro::Task<void> writeFragment(std::string device, BleRole role, Bytes fragment);
    QCoro::Task<void> sendHello(LinkPtr link, std::optional<std::string> nonce, std::function<bool()> current);
    SharedResult<void> helloResult(const LinkPtr& link, std::optional<std::string> nonce, std::function<bool()> current);
    // Without a notification addressed to one central, a peripheral
    // challenges each central that greets it.
    bool challengesCentrals() const { return m_capabilities && !m_capabilities->addressesOneCentral; }
    std::optional<BleHelloProof> helloProof(const BleLink& link, const std::optional<std::string>& nonce) const;
    bool helloProved(const BleLink& link, const ValueMap& hello, const std::string& id, const std::string& nonce) const;
    QCoro::Task<void> closeLink(LinkPtr link, bool notify);
    // Takes its own reference: callers may pass the element of m_links it erases.
    void removeLink(LinkPtr link);
    void removeAllLinks();
    void writeTimedOut(std::weak_ptr<BleLink> weak);
    void recordBackoff(const std::string& device, bool foreign);
    std::string preferredCentral(const BleLink& link) const;
    std::optional<bool> findingCentral(const std::string& peer) const;
    bool opened(const LinkPtr& link) const;
    void recordPacket(bool outgoing, std::size_t bytes) const;
    void writePriorityChanged();
    void rememberPeerId(const std::string& device, const std::string& id);
    void forgetStalePeerIds();
    QCoro::Task<void> meshWrite(std::weak_ptr<BleLink> weak, Bytes envelope, std::optional<TransmissionPriority> priority,
                                std::function<bool()> current);
    std::size_t readyPlusBitchat() const { return linkCount() + m_bitchatLinks.size(); }

    // Receiving (ble_mesh_receive.cpp).
    QCoro::Task<void> receive(BleEvent event);
    QCoro::Task<void> deliverEnvelope(LinkPtr link, BleFrame frame);
    QCoro::Task<void> handleHello(LinkPtr link, std::string key, BleFrame frame);
    QCoro::Task<void> makeReady(LinkPtr link);
    // The router's questions on a rotated alias (see BleMeshRouterPort).
    bool vouchesForPeer(const std::string& meshLinkId, const PeerProfile& announced) const;
    void followPeer(const std::string& meshLinkId, const std::string& previous, const std::string& next);
    static bool bleLinksTakesPartOf(const BleLink& link);
    void bleLinksForgetBackoff(const std::string& device);

    // Bitchat (ble_mesh_bitchat.cpp).
    QCoro::Task<void> closeBitchatLinks(std::vector<std::shared_ptr<BleBitchatLink>> links, bool retry);
    void retireBitchatRadio();
    std::shared_ptr<BitchatWriteScope> openBitchatWriter(const std::string& device, BleRole role);

    BleBackend& m_backend;
    TimerFactory& m_timers;
    BleMeshRouterPort& m_router;
    BleMeshTransportOptions m_options;

    BleStatus m_status = BleStatus::starting;
    std::optional<BleCapabilities> m_capabilities;
    QMetaObject::Connection m_eventConnection;
    QMetaObject::Connection m_eventErrorConnection;
    std::unique_ptr<Timer> m_timer;
    bool m_started = false;
    bool m_disposed = false;
    bool m_maintaining = false;
    bool m_advertising = false;
    bool m_scanning = false;
    bool m_highPerformance = false;
    bool m_findingScanActive = false;
    bool m_scheduleChanged = true;
    bool m_radioReady = false;
    bool m_bitchatDiscovery = false;
    std::uint64_t m_scheduleGeneration = 0;
    std::uint64_t m_radioGeneration = 0;
    std::optional<PowerSchedule> m_powerSchedule;
    std::optional<SharedResult<void>> m_maintenance;
    std::optional<ProtocolTime> m_scanUntil;
    std::optional<ProtocolTime> m_nextScanAt;
    std::optional<ProtocolTime> m_availabilityRetryAt;
    std::deque<ProtocolTime> m_scanStarts;
    std::optional<SharedResult<void>> m_disposal;

    std::map<std::string, LinkPtr> m_links;
    std::set<std::string> m_connectAttempts;
    // The field-test attempts of the outgoing connections not yet opened.
    std::map<std::string, std::int64_t> m_fieldConnects;
    std::map<std::string, SharedResult<void>> m_disconnects;
    std::map<std::uint64_t, SharedResult<void>> m_deliveries;
    std::uint64_t m_nextDelivery = 1;
    // Insertion order kept beside each map, for dropping the oldest.
    std::map<std::string, Backoff> m_backoffs;
    std::list<std::string> m_backoffOrder;
    std::map<std::string, Backoff> m_foreignBackoffs;
    std::list<std::string> m_foreignBackoffOrder;
    std::map<std::string, std::string> m_peerIds;
    std::list<std::string> m_peerIdOrder;
    std::map<std::string, SharedResult<void>> m_closes;

    std::vector<std::pair<std::string, std::shared_ptr<BleBitchatLink>>> m_bitchatLinks;
    std::map<std::string, std::shared_ptr<BitchatSendQueue>> m_bitchatQueues;
    std::map<std::uint64_t, std::function<void()>> m_writePriorityListeners;
    std::uint64_t m_nextListener = 1;
    int m_bitchatPreemptions = 0;
    // Expires with the transport: Bitchat queues held by their writers may outlive it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::map<std::string, std::shared_ptr<BleFindingSignalLease>> m_findingSignals;
    std::vector<std::shared_ptr<BleFindingRoleLease>> m_findingRoles;
    std::vector<std::shared_ptr<BleFindingScanLease>> m_findingScans;
    std::shared_ptr<BlePeopleSignalLease> m_peopleSignals;
    bool m_refreshingFindingScans = false;

    // Last: destroyed first, so owned work unwinds while the rest exists.
    TaskOwner m_tasks;
};

}  // namespace ulvox
