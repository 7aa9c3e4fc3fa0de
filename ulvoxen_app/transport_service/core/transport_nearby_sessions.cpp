/*
 * Admits Nearby endpoints, runs a secure session over each one's byte channel and keeps the people
 * list in step with peers seen on a link. An endpoint is admitted by prepareNearbySession, gets
 * its session from startNearbySession, is fed by receiveNearbySession and leaves through
 * removeNearbyEndpoint. The maps share the endpoint id as their key, while the environment's
 * session lookup uses that id behind the "radio:" prefix. Closes that must outlive a call run on
 * m_tasks, which dispose closes last.
 */
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core_ports/transport_devices.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"
#include "ulvoxen_app/links/nearby/nearby_session_channel.h"

namespace ulvox::transport {

namespace {

// Adapts a devices controller to the people list interface; the shared pointer keeps the
// controller alive as long as the list is held.
class DevicesPeopleList final : public TransportPeopleList {
public:
    explicit DevicesPeopleList(std::shared_ptr<TransportDevices> devices) : m_devices(std::move(devices)) {}
    std::vector<Device> rows() const override { return m_devices->discoveredDevices(); }
    void setRows(std::vector<Device> rows) override { m_devices->setDiscoveredDevices(std::move(rows)); }
    void refreshDisplayed() override { m_devices->refreshDisplayedList(); }

private:
    std::shared_ptr<TransportDevices> m_devices;
};

}  // namespace

std::shared_ptr<TransportPeopleList> devicesPeopleList(std::shared_ptr<TransportDevices> devices) {
    if (!devices) return nullptr;
    return std::make_shared<DevicesPeopleList>(std::move(devices));
}

TransportNearbySessions::TransportNearbySessions(NearbySessionEnvironment environment)
    : m_env(std::move(environment)) {}

TransportNearbySessions::~TransportNearbySessions() {
    // Tasks capture this object to log through it, so they are cancelled before the members are
    // cleared.
    m_tasks.cancel();
    m_timers.clear();
    // Sessions read their channels until they are gone.
    m_sessions.clear();
    m_channels.clear();
}

void TransportNearbySessions::warn(const std::string& text) const {
    if (m_env.warn) m_env.warn(text);
}

// Throws before the caller has changed anything, which is why the operations that need the bridge
// call this first.
NearbyConnections& TransportNearbySessions::bridge() const {
    NearbyConnections* nearby = m_env.bridge ? m_env.bridge() : nullptr;
    if (nearby == nullptr) throw UnsupportedError(kNearbyRequiresAndroid);
    return *nearby;
}

// Turns an announced alias into the contact's profile. An alias the discovery identity has no
// binding for is looked up in the mesh peer table and recognised from the profile found there. An
// unknown alias and a contact who is not permitted both give nullopt.
std::optional<PeerProfile> TransportNearbySessions::resolveDiscovery(const std::string& alias) const {
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    if (discovery == nullptr || contacts == nullptr) return std::nullopt;
    std::optional<PeerProfile> profile = discovery->authenticated(alias);
    if (!profile) {
        MeshRouter* router = m_env.router ? m_env.router() : nullptr;
        const MeshPeer* known = router != nullptr ? router->routes().peers().find(alias) : nullptr;
        if (known != nullptr) profile = discovery->recognize(known->profile);
    }
    if (!profile || !contacts->contactPermitted(profile->id)) return std::nullopt;
    return profile;
}

bool TransportNearbySessions::nearbyPeerAllowed(const std::string& deviceId) const {
    const auto resolved = resolveDiscovery(deviceId);
    // An unresolved alias stands for itself. Blocks and refusals are checked under both ids, since
    // either may be the one recorded.
    const std::string other = resolved ? resolved->id : deviceId;
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    if (!m_env.mayCommunicate() || contacts == nullptr) return false;
    if (contacts->blocked(deviceId) || contacts->blocked(other)) return false;
    if (m_env.declined && (m_env.declined(deviceId) || m_env.declined(other))) return false;
    // With restricted contacts only an authorised contact passes; otherwise a peer that is unknown
    // but neither blocked nor declined is let through.
    if (m_env.contactsRestricted()) return contacts->isAuthorizedContact(other);
    return true;
}

// An admitted endpoint counts as pending while it has no session, while its session is not yet
// connected, and again once that session has a close reason.
bool TransportNearbySessions::pending(const std::string& endpointId) const {
    const SecureSession* session = m_env.sessionAt ? m_env.sessionAt(kEndpointPrefix + endpointId) : nullptr;
    return session == nullptr || session->state() != SessionState::connected || session->closeReason().has_value();
}

bool TransportNearbySessions::prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                                                   const std::string& advertisedName) {
    NearbyConnections& nearby = bridge();
    if (!m_env.mayCommunicate()) return false;
    // With the sociable endpoint attached the per-peer rules are not asked here; mayCommunicate
    // and the limits below still apply.
    const bool sociable = m_env.sociableAttached && m_env.sociableAttached();
    if (!sociable && !nearbyPeerAllowed(deviceId)) return false;
    if (m_channels.size() >= kMaxEndpoints) return false;
    // Pending endpoints have their own, lower limit: with 4 pending and 1 connected, a sixth
    // endpoint is refused although 8 would fit.
    const auto pendingCount =
        std::count_if(m_channels.begin(), m_channels.end(), [this](const auto& entry) { return pending(entry.first); });
    if (static_cast<std::size_t>(pendingCount) >= kMaxPending) return false;
    if (m_channels.contains(endpointId)) return false;
    // One device gets one endpoint: a second endpoint announcing a device id that is already
    // recorded is refused.
    if (nearbyEndpoint(deviceId)) return false;
    trackNearbyEndpoint(endpointId, deviceId, advertisedName);
    // The channel's callbacks keep this plain pointer, so the bridge must outlive every channel
    // made here.
    NearbyConnections* bridged = &nearby;
    auto channel = std::make_shared<NearbySessionChannel>(
        [bridged, endpointId]() -> QCoro::Task<void> {
            auto disconnecting = bridged->disconnectFromEndpoint(endpointId);
            co_await disconnecting;
        },
        [bridged, endpointId](Bytes payload) -> QCoro::Task<void> {
            auto sending = bridged->sendBytesPayload(endpointId, std::move(payload));
            const bool sent = co_await sending;
            // The bridge reports failure as false; throwing makes it reach whoever awaits the
            // channel's write.
            if (!sent) throw StateError("Nearby payload not sent");
        });
    m_channels.emplace(endpointId, std::move(channel));
    m_order.push_back(endpointId);
    // If startNearbySession has not erased this timer within 20 seconds, the endpoint is removed
    // and its place becomes free.
    auto timer = m_env.timers->createSingleShot(kAdmissionDeadline);
    QObject::connect(timer.get(), &Timer::fired, this, [this, endpointId] { removeNearbyEndpoint(endpointId); });
    timer->start();
    m_timers.insert_or_assign(endpointId, std::move(timer));
    return true;
}

// Records the id without asking for a channel, and ignores the name. setNearbyDeviceId, in
// contrast, changes nothing for an endpoint that was not admitted or has been removed.
void TransportNearbySessions::trackNearbyEndpoint(const std::string& endpointId, const std::string& deviceId,
                                                  const std::string&) {
    m_deviceIds.insert_or_assign(endpointId, deviceId);
}

void TransportNearbySessions::setNearbyDeviceId(const std::string& endpointId, const std::string& deviceId) {
    if (m_channels.contains(endpointId)) m_deviceIds.insert_or_assign(endpointId, deviceId);
}

QCoro::Task<void> TransportNearbySessions::startNearbySession(std::string endpointId, bool initiator) {
    // Called only for its exception: without a bridge the start fails before any state is touched.
    bridge();
    // 1
    const auto channel = m_channels.find(endpointId);
    const auto device = m_deviceIds.find(endpointId);
    if (channel == m_channels.end() || device == m_deviceIds.end()) co_return;
    const std::string key = kEndpointPrefix + endpointId;
    // A session already registered under this key makes a repeated start do nothing. Past this
    // point the admission deadline is disarmed, so a slow handshake is not cut off by it.
    if (m_env.sessionAt && m_env.sessionAt(key) != nullptr) co_return;
    // 2
    m_timers.erase(endpointId);
    // Copies, because the maps may change during the calls and awaits below and leave the
    // iterators invalid.
    std::shared_ptr<NearbySessionChannel> link = channel->second;
    const std::string expected = device->second;
    // 3, 4
    std::unique_ptr<SecureSession> created;
    // C++ allows no co_await inside a catch block, so the exception is kept and the channel is
    // closed after it.
    std::exception_ptr failure;
    try {
        if (!m_env.createSession) throw StateError("Pairing capacity reached");
        created = m_env.createSession(*link, endpointId, expected, initiator);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = link->close();
        co_await closing;
        removeNearbyEndpoint(endpointId);
        std::rethrow_exception(failure);
    }
    // 5
    QPointer<SecureSession> session = created.get();
    // Ownership is stored before attach and start run, so a removal during either finds the
    // session to retire. The QPointer turns null if the session is destroyed while the handshake
    // is awaited.
    m_sessions.insert_or_assign(endpointId, std::move(created));
    if (m_env.attach) m_env.attach(*session, key, expected);
    try {
        auto starting = session->start();
        co_await starting;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failed handshake is logged and not thrown, so the caller sees a normal return;
        // cancellation above is passed on.
        warn(std::string(kNearbyHandshakeFailed) + ": " + describeException(std::current_exception()));
        if (!session.isNull()) {
            auto closing = session->close(kNearbyHandshakeFailed);
            (void)closing;
        }
    }
}

// Bytes for an endpoint without a channel are dropped. A payload the channel refuses ends the
// whole endpoint, not just that payload.
void TransportNearbySessions::receiveNearbySession(const std::string& endpointId, ByteView bytes) {
    const auto channel = m_channels.find(endpointId);
    if (channel == m_channels.end()) return;
    try {
        channel->second->receive(bytes);
    } catch (const Error& error) {
        warn(std::string("Nearby payload refused: ") + error.what());
        removeNearbyEndpoint(endpointId);
    }
}

// Takes an endpoint apart in a fixed order: deadline, channel, session, then device id and
// connection. Each step accepts a missing entry, so a second call for the same endpoint does
// nothing harmful.
void TransportNearbySessions::removeNearbyEndpoint(const std::string& endpointId) {
    // 1
    m_timers.erase(endpointId);
    // 2
    std::shared_ptr<NearbySessionChannel> channel;
    if (const auto found = m_channels.find(endpointId); found != m_channels.end()) {
        // The channel leaves the map at once, which frees its place for a new admission, while the
        // task keeps it alive until its close ends.
        channel = found->second;
        m_channels.erase(found);
        m_tasks.start([channel]() -> QCoro::Task<void> {
            try {
                auto closing = channel->close();
                co_await closing;
            } catch (const Error&) {
                // The endpoint is gone either way.
            }
        });
    }
    std::erase(m_order, endpointId);
    // 3
    const std::string key = kEndpointPrefix + endpointId;
    if (SecureSession* session = m_env.sessionAt ? m_env.sessionAt(key) : nullptr) {
        auto closing = session->close(kNearbyDisconnected);
        (void)closing;
    }
    // The session reads its channel until it has finished.
    if (const auto found = m_sessions.find(endpointId); found != m_sessions.end()) {
        // The task holds session and channel together, so the channel cannot go while the closing
        // session still reads it.
        std::shared_ptr<SecureSession> retired(std::move(found->second));
        m_sessions.erase(found);
        m_tasks.start([retired, channel]() -> QCoro::Task<void> {
            auto closing = retired->close(kNearbyDisconnected);
            co_await closing;
        });
    }
    // 4
    const auto device = m_deviceIds.find(endpointId);
    if (device == m_deviceIds.end()) return;
    const std::string deviceId = device->second;
    m_deviceIds.erase(device);
    const auto connections = m_env.connections ? m_env.connections() : nullptr;
    // The connection is dropped only if it still belongs to this endpoint. If endpoint 7 goes
    // while the device is registered under a "lan:" key, "radio:7" does not match and that
    // connection stays.
    if (connections && connections->getEndpointId(deviceId) == key) {
        m_tasks.start([connections, deviceId]() { return connections->unregisterConnection(deviceId); });
    }
}

std::optional<std::string> TransportNearbySessions::getRadioDeviceId(const std::string& endpointId) const {
    const auto found = m_deviceIds.find(endpointId);
    if (found == m_deviceIds.end()) return std::nullopt;
    return found->second;
}

// Searches in admission order, so if two endpoints carry the same device id the one admitted first
// is answered.
std::optional<std::string> TransportNearbySessions::nearbyEndpoint(const std::string& deviceId) const {
    for (const auto& endpointId : m_order) {
        const auto found = m_deviceIds.find(endpointId);
        if (found != m_deviceIds.end() && found->second == deviceId) return endpointId;
    }
    return std::nullopt;
}

void TransportNearbySessions::showDevice(const PeerProfile& received, const std::string& endpointKey, bool connected) {
    ContactBook* contacts = m_env.contacts ? m_env.contacts() : nullptr;
    const std::shared_ptr<TransportPeopleList> people = m_env.people ? m_env.people() : nullptr;
    // 1
    if (m_env.beaconFencesOrdinary && m_env.beaconFencesOrdinary()) return;
    if (contacts == nullptr || people == nullptr || m_env.closed()) return;
    if (m_env.contactsRestricted() && !contacts->isAuthorizedContact(received.id)) return;
    // 2
    DiscoveryIdentity* discovery = m_env.discovery ? m_env.discovery() : nullptr;
    // The alias may belong to a known contact: first by an existing binding, then by recognising
    // the received profile.
    std::optional<PeerProfile> resolved = discovery != nullptr ? discovery->authenticated(received.id) : std::nullopt;
    if (!resolved) resolved = contacts->recognized(received);
    std::vector<Device> rows = people->rows();
    bool changed = false;
    PeerProfile profile = received;
    if (resolved && resolved->id != received.id) {
        const auto before = rows.size();
        // The row shown under the alias is replaced by one under the contact's own id. `changed`
        // records the removal, so that each early return below still publishes it.
        std::erase_if(rows, [&received](const Device& row) { return row.id == received.id; });
        changed = rows.size() != before;
        profile = *resolved;
        // The contact's own profile is shown, but with the social profile that was just received,
        // even if that is empty.
        profile.socialProfile = received.socialProfile;
    }
    // 3
    if (contacts->blocked(profile.id)) {
        if (changed) people->setRows(std::move(rows));
        return;
    }
    const auto existing =
        std::find_if(rows.begin(), rows.end(), [&](const Device& row) { return row.id == profile.id; });
    // 4
    if (!connected && existing != rows.end() && existing->isConnected) {
        if (changed) people->setRows(std::move(rows));
        return;
    }
    // 5
    Device device;
    device.id = profile.id;
    device.username = profile.name;
    device.age = profile.age;
    device.gender = genderFromName(profile.gender).value_or(Gender::unspecified);
    device.endpointId = endpointKey;
    device.serviceId = kMeshServiceId;
    device.isConnected = connected;
    if (profile.socialProfile) {
        device.socialProfile = std::make_shared<const SocialProfileAnnouncement>(*profile.socialProfile);
    }
    device.supportsSocialProfile = profile.supportsSocialProfile;
    // 6
    if (existing == rows.end()) {
        rows.push_back(device);
        people->setRows(std::move(rows));
        if (m_env.userNearby) m_env.userNearby(device);
    } else {
        // Compares the announcements by value; the new device holds a freshly made pointer, so
        // comparing pointers would report a change every time.
        const auto sameSocial = [&] {
            if (!existing->socialProfile || !device.socialProfile)
                return !existing->socialProfile && !device.socialProfile;
            return *existing->socialProfile == *device.socialProfile;
        }();
        if (existing->endpointId == device.endpointId && existing->username == device.username &&
            existing->isConnected == device.isConnected && existing->age == device.age &&
            existing->gender == device.gender && existing->supportsSocialProfile == device.supportsSocialProfile &&
            sameSocial) {
            // An unchanged row ends here, without a store write or a refresh, so repeated
            // announcements stay cheap.
            if (changed) people->setRows(std::move(rows));
            return;
        }
        *existing = device;
        people->setRows(std::move(rows));
    }
    // 7
    if (m_env.storeDevice) {
        auto store = m_env.storeDevice;
        // The device is captured by value, so later changes to the list do not affect what is
        // stored. A failed store is only logged and the row stays visible.
        m_tasks.start([this, store, device]() -> QCoro::Task<void> {
            try {
                auto storing = store(device);
                co_await storing;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                warn(kDeviceProfilePersistenceFailed + describeException(std::current_exception()));
            }
        });
    }
    // 8
    people->refreshDisplayed();
}

QCoro::Task<void> TransportNearbySessions::dispose() {
    // The ids are copied first because removeNearbyEndpoint erases from m_channels. The task owner
    // is closed afterwards, since the removals start their closes on it.
    std::vector<std::string> endpoints;
    for (const auto& entry : m_channels) endpoints.push_back(entry.first);
    for (const auto& endpointId : endpoints) removeNearbyEndpoint(endpointId);
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport
