// TransportNearbySessions: the transport service's side of Nearby
// connections. It decides whether a Nearby peer may connect at all, keeps
// one byte channel per admitted endpoint (at most 8, of which at most 4 may
// still be pending), arms the 20-second deadline within which an admitted
// endpoint's session must start, runs a secure session over the channel and
// hands it to the direct sessions, and tears everything down when the
// endpoint goes. It also owns showing a peer in the people list, for every
// link that sees one.
//
// Only Android has the Nearby bridge; without it every Nearby operation
// fails with the unsupported-operation error "Nearby requires Android" and
// changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class ConnectionService;
class ContactBook;
class DiscoveryIdentity;
class MeshRouter;
class NearbyConnections;
class NearbySessionChannel;
class SecureSession;
class Timer;
class TimerFactory;
struct Device;

namespace transport {

class TransportDevices;
class TransportPeopleList;

// The people list of a devices controller: its discovered devices.
std::shared_ptr<TransportPeopleList> devicesPeopleList(std::shared_ptr<TransportDevices> devices);

inline constexpr const char* kNearbyHandshakeFailed = "Nearby handshake failed";
inline constexpr const char* kNearbyDisconnected = "Nearby disconnected";
inline constexpr const char* kDeviceProfilePersistenceFailed = "Device profile persistence failed: ";

struct NearbySessionEnvironment {
    TimerFactory* timers = nullptr;
    std::function<bool()> closed;
    std::function<bool()> mayCommunicate;
    std::function<bool()> contactsRestricted;
    std::function<MeshRouter*()> router;
    std::function<ContactBook*()> contacts;
    std::function<DiscoveryIdentity*()> discovery;
    std::function<std::shared_ptr<ConnectionService>()> connections;
    // The platform's Nearby bridge; none off Android.
    std::function<NearbyConnections*()> bridge;
    std::function<bool(const std::string& peerId)> declined;
    // Whether the sociable endpoint is attached.
    std::function<bool()> sociableAttached;
    // The session over an admitted endpoint's channel, with the sociable
    // set-up of contact pairing; may fail.
    std::function<std::unique_ptr<SecureSession>(NearbySessionChannel& channel, const std::string& endpointId,
                                                 const std::string& expectedDeviceId, bool initiator)>
        createSession;
    // Hands a running session to the direct sessions under "radio:" and the
    // endpoint id.
    std::function<void(SecureSession& session, const std::string& endpointKey, const std::string& expectedDeviceId)>
        attach;
    std::function<SecureSession*(const std::string& endpointKey)> sessionAt;
    // The people list, when a devices controller is registered and open.
    std::function<std::shared_ptr<TransportPeopleList>()> people;
    std::function<bool()> beaconFencesOrdinary;
    std::function<QCoro::Task<void>(Device)> storeDevice;
    std::function<void(const Device&)> userNearby;
    std::function<void(const std::string&)> warn;
};

class TransportNearbySessions : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxEndpoints = 8;
    static constexpr std::size_t kMaxPending = 4;
    static constexpr std::chrono::seconds kAdmissionDeadline{20};
    static constexpr const char* kEndpointPrefix = "radio:";

    explicit TransportNearbySessions(NearbySessionEnvironment environment);
    ~TransportNearbySessions() override;

    std::optional<PeerProfile> resolveDiscovery(const std::string& alias) const;
    bool nearbyPeerAllowed(const std::string& deviceId) const;
    // UnsupportedError "Nearby requires Android" without a bridge.
    bool prepareNearbySession(const std::string& endpointId, const std::string& deviceId,
                              const std::string& advertisedName);
    void trackNearbyEndpoint(const std::string& endpointId, const std::string& deviceId, const std::string& name);
    QCoro::Task<void> startNearbySession(std::string endpointId, bool initiator);
    bool hasNearbySession(const std::string& endpointId) const { return m_channels.contains(endpointId); }
    void receiveNearbySession(const std::string& endpointId, ByteView bytes);
    void removeNearbyEndpoint(const std::string& endpointId);
    std::optional<std::string> getRadioDeviceId(const std::string& endpointId) const;
    std::optional<std::string> nearbyEndpoint(const std::string& deviceId) const;
    // Records the device id an admitted endpoint's session proved.
    void setNearbyDeviceId(const std::string& endpointId, const std::string& deviceId);
    std::size_t endpointCount() const { return m_channels.size(); }

    // Puts a peer seen on a link into the people list and the device store.
    void showDevice(const PeerProfile& profile, const std::string& endpointKey, bool connected);

    QCoro::Task<void> dispose();

private:
    struct Endpoint;
    bool pending(const std::string& endpointId) const;
    NearbyConnections& bridge() const;
    void warn(const std::string& text) const;

    NearbySessionEnvironment m_env;
    // In admission order.
    std::vector<std::string> m_order;
    std::map<std::string, std::shared_ptr<NearbySessionChannel>> m_channels;
    std::map<std::string, std::unique_ptr<Timer>> m_timers;
    std::map<std::string, std::string> m_deviceIds;
    std::map<std::string, std::unique_ptr<SecureSession>> m_sessions;
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
