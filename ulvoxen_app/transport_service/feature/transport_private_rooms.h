// TransportPrivateRooms: the transport service's companion that hands the
// private room service to the screens and binds it to the mesh, and the
// entries of the mesh self-test.
//
// Private rooms may be used while the transport is open and not being
// disposed, no room erasure runs, private groups started, the profile is
// complete, the user may communicate and contacts are not restricted. The
// service is created on first use for the account then signed in, over the
// store start-up opened for it or a new one, and is never handed out for
// another account. Its mesh sends are checked when they are written: a
// packet queued before the router, the discovery identity or the contact
// policy changed goes nowhere.
//
// The self-test opens runs over the router that test the local network, and
// Bluetooth once the last Bluetooth check found it supported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {

class BleBackend;
class MeshIdentity;
class MeshSelfTestRouter;
class MeshSelfTestSession;
class TimerFactory;

namespace transport {

class TransportPrivateRoomStore;

// What the Bluetooth check of the self-test found.
struct SelfTestBluetoothCheck {
    std::optional<BleAvailability> availability;
    bool supported = false;

    bool operator==(const SelfTestBluetoothCheck&) const = default;
};

class TransportPrivateRooms {
public:
    using Check = std::function<bool()>;
    using MeshSend = std::function<QCoro::Task<void>(PrivateRoomMeshKind kind, Bytes data, MeshCurrency current,
                                                     std::chrono::microseconds lifetime,
                                                     std::shared_ptr<const MeshIdentity> identity)>;

    // Everything is read when asked; every member has an inert answer.
    struct Ports {
        Check disposing = [] { return false; };
        Check closed = [] { return true; };
        Check groupsReady = [] { return false; };
        Check userInfoComplete = [] { return false; };
        Check canCommunicate = [] { return false; };
        Check contactsRestricted = [] { return true; };
        std::function<std::string()> account = [] { return std::string(); };
        std::function<std::int64_t()> contactPolicyRevision = [] { return std::int64_t{0}; };
        Check meshHasLinks = [] { return false; };
        std::function<void(const std::string& text)> warn = [](const std::string&) {};
        // The current router, compared by identity (it lives as long as the
        // transport), and the discovery keyring's current identity.
        std::function<const void*()> meshRouter = [] { return static_cast<const void*>(nullptr); };
        std::function<std::shared_ptr<const MeshIdentity>()> discoveryIdentity = [] {
            return std::shared_ptr<const MeshIdentity>();
        };
        // The router's private-room flood.
        MeshSend meshSend;
        // The store start-up opened, with its account; taken once.
        std::function<std::pair<std::string, std::shared_ptr<TransportPrivateRoomStore>>()> takeInitialStore = [] {
            return std::pair<std::string, std::shared_ptr<TransportPrivateRoomStore>>();
        };
        // A new store over the history database for an account; none when
        // there is no store to build.
        std::function<std::shared_ptr<TransportPrivateRoomStore>(const std::string& account)> newStore =
            [](const std::string&) { return std::shared_ptr<TransportPrivateRoomStore>(); };
        // Absent: private rooms are not built into this application.
        PrivateRoomServiceFactory createService;
        // Told once a service exists, so that start-up keeps no store of its
        // own any more.
        std::function<void()> serviceCreated = [] {};

        // The self-test.
        std::function<MeshSelfTestRouter*()> selfTestRouter = [] { return static_cast<MeshSelfTestRouter*>(nullptr); };
        std::function<TimerFactory*()> timers = [] { return static_cast<TimerFactory*>(nullptr); };
        // The Bluetooth mesh transport's backend; none without one.
        std::function<BleBackend*()> bleBackend = [] { return static_cast<BleBackend*>(nullptr); };
        // The Bluetooth status cell says the stack is unavailable.
        Check bleUnavailable = [] { return false; };
        // DNS-SD discovery found at least one LAN service.
        Check lanServicesFound = [] { return false; };
    };

    explicit TransportPrivateRooms(Ports ports);
    ~TransportPrivateRooms();
    TransportPrivateRooms(const TransportPrivateRooms&) = delete;
    TransportPrivateRooms& operator=(const TransportPrivateRooms&) = delete;

    bool privateRoomsAvailable() const;
    // The account's service, created on first use; none while rooms may not
    // be used, for another account's service, or without a factory.
    std::shared_ptr<PrivateRoomService> privateRooms();
    // The service already created, whatever the conditions now.
    const std::shared_ptr<PrivateRoomService>& existingService() const { return m_service; }
    // Runs the action with rooms unavailable, inside the service's own
    // erasure hold when there is a service.
    QCoro::Task<void> duringPrivateRoomHistoryErasure(std::function<QCoro::Task<void>()> action);
    int erasuresInProgress() const { return m_erasures; }

    // The transport's shares of the service's life: a received packet, the
    // outbox flush of the maintenance, and the disposal.
    QCoro::Task<void> receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime time, Check current);
    QCoro::Task<void> flush();
    QCoro::Task<void> closeService();

    // The caller owns the run. StateError "Transport service is not
    // initialized" before the router exists.
    std::unique_ptr<MeshSelfTestSession> openSelfTest(Check allowed);
    bool selfTestLanVisible() const;
    QCoro::Task<SelfTestBluetoothCheck> selfTestBluetoothCheck();
    bool bluetoothSupportedForSelfTest() const { return *m_bluetoothSupported; }

private:
    PrivateRoomHooks hooksFor(const std::string& account);

    Ports m_ports;
    std::shared_ptr<PrivateRoomService> m_service;
    int m_erasures = 0;
    // Shared with the runs, which read it at every round.
    std::shared_ptr<bool> m_bluetoothSupported = std::make_shared<bool>(false);
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
