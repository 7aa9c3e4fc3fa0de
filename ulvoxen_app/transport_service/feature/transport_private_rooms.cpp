/*
 * Decides whether private rooms may be used, creates the room service on demand and supplies the
 * hooks through which that service reaches the mesh. Received packets and outbox flushes go
 * through the same availability check as the screens, so either can be what creates the service.
 * Sends come back through the hooks, which capture the companion and test a weak pointer before
 * they touch it. The self-test entries are separate and share only the ports and one Bluetooth
 * flag.
 */
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/links/ble/ble_backend.h"

namespace ulvox::transport {

namespace {

constexpr const char* kNotInitialized = "Transport service is not initialized";

}  // namespace

TransportPrivateRooms::TransportPrivateRooms(Ports ports) : m_ports(std::move(ports)) {}

// The hooks test whether the weak pointer has expired. m_alive is the last member declared and so
// the first destroyed, which makes them see the end before m_service and m_ports go.
TransportPrivateRooms::~TransportPrivateRooms() { *m_alive = false; }

bool TransportPrivateRooms::privateRoomsAvailable() const {
    if (m_ports.disposing() || m_erasures > 0 || m_ports.closed()) return false;
    if (!m_ports.groupsReady()) return false;
    if (!m_ports.userInfoComplete() || !m_ports.canCommunicate()) return false;
    return !m_ports.contactsRestricted();
}

// A service that exists is kept even when the account changes. If it was made for account A and B
// is now signed in, the answer is null, and it is A's service again once A returns.
std::shared_ptr<PrivateRoomService> TransportPrivateRooms::privateRooms() {
    if (!privateRoomsAvailable()) return nullptr;
    const std::string account = m_ports.account();
    if (m_service) return m_service->account() == account ? m_service : nullptr;
    if (!m_ports.createService || account.empty()) return nullptr;
    // The initial store is taken only when a service is about to be made. One opened for a
    // different account is dropped here and replaced by a new store, so histories never mix.
    auto [initialAccount, store] = m_ports.takeInitialStore();
    if (!store || initialAccount != account) store = m_ports.newStore(account);
    if (!store) return nullptr;
    m_service = m_ports.createService(account, std::move(store), hooksFor(account));
    if (m_service) m_ports.serviceCreated();
    return m_service;
}

PrivateRoomHooks TransportPrivateRooms::hooksFor(const std::string& account) {
    // The hooks may outlive this companion inside the service's own work:
    // each asks whether it still exists.
    std::weak_ptr<bool> alive = m_alive;
    PrivateRoomHooks hooks;
    hooks.generation = [this, alive] { return alive.expired() ? std::int64_t{-1} : m_ports.contactPolicyRevision(); };
    auto eligible = [this, alive, account] {
        return !alive.expired() && privateRoomsAvailable() && m_ports.account() == account;
    };
    hooks.eligible = eligible;
    hooks.hasLinks = [this, alive] { return !alive.expired() && m_ports.meshHasLinks(); };
    hooks.reportFailure = [this, alive](std::exception_ptr error) {
        if (alive.expired()) return;
        m_ports.warn("Private room delivery failed: " + describeException(error));
    };
    hooks.send = [this, alive, eligible](PrivateRoomMeshKind kind, Bytes data, std::chrono::microseconds lifetime,
                                         std::function<bool()> stillLive) -> QCoro::Task<void> {
        if (alive.expired() || !m_ports.meshSend) co_return;
        const void* router = m_ports.meshRouter();
        std::shared_ptr<const MeshIdentity> identity = m_ports.discoveryIdentity();
        const std::int64_t revision = m_ports.contactPolicyRevision();
        // The values captured above are compared again whenever the mesh asks. A packet queued at
        // policy revision 7 is refused once the revision reads 8, even if router and identity are
        // unchanged.
        MeshCurrency current = [this, alive, eligible, stillLive, router, identity, revision] {
            if (!eligible()) return false;
            if (stillLive && !stillLive()) return false;
            if (alive.expired()) return false;
            return m_ports.meshRouter() == router && m_ports.discoveryIdentity() == identity &&
                   m_ports.contactPolicyRevision() == revision;
        };
        auto sending = m_ports.meshSend(kind, std::move(data), std::move(current), lifetime, identity);
        co_await sending;
    };
    return hooks;
}

// A counter, not a flag, because erasures may overlap: with two running, the first to end leaves 1
// and rooms stay unavailable. The count falls on failure too, and the local service pointer keeps
// the service alive across the wait.
QCoro::Task<void> TransportPrivateRooms::duringPrivateRoomHistoryErasure(std::function<QCoro::Task<void>()> action) {
    ++m_erasures;
    std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        if (service) {
            auto holding = service->duringHistoryErasure(std::move(action));
            co_await holding;
        } else {
            auto running = action();
            co_await running;
        }
    } catch (...) {
        if (!alive.expired()) --m_erasures;
        throw;
    }
    if (!alive.expired()) --m_erasures;
}

QCoro::Task<void> TransportPrivateRooms::receive(PrivateRoomMeshKind kind, Bytes data, ProtocolTime time,
                                                 Check current) {
    // Checked before the service is looked up, so a stale packet cannot cause one to be created.
    // The check then travels on with the packet.
    if (current && !current()) co_return;
    std::shared_ptr<PrivateRoomService> service = privateRooms();
    // Without a service for this account the packet has no room to go to.
    if (!service) co_return;
    auto receiving = service->receive(kind, std::move(data), time, std::move(current));
    co_await receiving;
}

QCoro::Task<void> TransportPrivateRooms::flush() {
    std::shared_ptr<PrivateRoomService> service = privateRooms();
    if (!service) co_return;
    auto flushing = service->flush();
    co_await flushing;
}

QCoro::Task<void> TransportPrivateRooms::closeService() {
    // Takes the member directly: going through privateRooms() would yield nothing on a closed
    // transport, or create a service just to close it.
    std::shared_ptr<PrivateRoomService> service = m_service;
    if (!service) co_return;
    auto closing = service->close();
    co_await closing;
}

std::unique_ptr<MeshSelfTestSession> TransportPrivateRooms::openSelfTest(Check allowed) {
    MeshSelfTestRouter* router = m_ports.selfTestRouter();
    TimerFactory* timers = m_ports.timers();
    if (router == nullptr || timers == nullptr) throw StateError(kNotInitialized);
    // The run shares the flag instead of copying its value, so a Bluetooth check that finishes
    // later changes what the run reports as its capabilities.
    std::shared_ptr<bool> bluetooth = m_bluetoothSupported;
    auto capabilities = [bluetooth] {
        return kSelfTestLocalNetworkCapability + (*bluetooth ? kSelfTestBluetoothCapability : 0);
    };
    std::weak_ptr<bool> alive = m_alive;
    auto usable = [this, alive, allowed] {
        if (alive.expired() || m_ports.closed() || !m_ports.canCommunicate()) return false;
        return !allowed || allowed();
    };
    return std::make_unique<MeshSelfTestSession>(*router, *timers, std::move(capabilities), std::move(usable));
}

bool TransportPrivateRooms::selfTestLanVisible() const { return m_ports.lanServicesFound(); }

QCoro::Task<SelfTestBluetoothCheck> TransportPrivateRooms::selfTestBluetoothCheck() {
    std::shared_ptr<bool> flag = m_bluetoothSupported;
    BleBackend* backend = m_ports.bleBackend();
    if (backend == nullptr) {
        *flag = false;
        co_return SelfTestBluetoothCheck{};
    }
    std::optional<BleAvailability> availability;
    try {
        // Asked first: the first call sets the platform library up.
        (void)backend->capabilities();
        availability = backend->availability();
    } catch (...) {
        // The failure counts as missing Bluetooth only if the status cell agrees. Otherwise it
        // reaches the caller and the flag keeps its earlier value.
        if (!m_ports.bleUnavailable()) throw;
        *flag = false;
        co_return SelfTestBluetoothCheck{};
    }
    const bool supported = *availability != BleAvailability::unsupported;
    *flag = supported;
    co_return SelfTestBluetoothCheck{availability, supported};
}

}  // namespace ulvox::transport
