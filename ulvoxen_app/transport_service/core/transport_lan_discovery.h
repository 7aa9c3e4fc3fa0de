// TransportLanDiscovery: the transport service's companion that keeps the
// device visible on the local network and the people list current from it.
// It announces the profile (the mesh presence and, while the device hosts,
// the DNS-SD service), turns the resolved DNS-SD services of other devices
// into "join:" rows of the people list and into automatic connections to
// recognised contacts (only the device with the lower discovery id
// connects, with a back-off and a rotation over the service's addresses),
// and renames a discovered row once the contact behind an alias is known.
// It also rebuilds the people list from the mesh router's peers and the
// open fast lanes (one refresh at a time, with at most one more pass
// requested meanwhile), and hands out the current discovery proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/lan/dns_sd_broadcaster.h"
#include "ulvox_transport/session/session_types.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class ConnectionService;
class ContactBook;
class DiscoveryIdentity;
class LanAdvertiser;
class MeshRouter;
struct Device;

namespace transport {

inline constexpr const char* kLocalAdvertisementUnavailable = "Local advertisement unavailable: ";
inline constexpr const char* kJoinPrefix = "join:";
inline constexpr const char* kLanSocketPath = "/ulvox/v1";

// A DNS-SD service of another device, as discovery resolved it.
struct LanServiceRecord {
    std::string type;
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> hostAddresses;
    LanAttributes attributes;

    const std::string* attribute(const std::string& key) const;
};

// The key of a service: its type and name in lower case.
std::string lanServiceKey(const LanServiceRecord& service);
// The profile a service advertises: alias, name, age, gender, visibility
// and recognition tags, nothing else.
PeerProfile advertisedProfile(const LanServiceRecord& service);
// "ws://" URLs of the service's addresses without link-local ones, IPv4
// before IPv6; empty when none is left.
std::vector<std::string> lanServiceUrls(const LanServiceRecord& service);

// The people list as the LAN peers edit it: its rows, a write of them and
// the rebuild of the displayed list.
class TransportPeopleList {
public:
    virtual ~TransportPeopleList() = default;
    virtual std::vector<Device> rows() const = 0;
    virtual void setRows(std::vector<Device> rows) = 0;
    virtual void refreshDisplayed() = 0;
};

struct LanDiscoveryEnvironment {
    ProtocolClockFunction now;
    std::function<bool()> closed;
    std::function<bool()> mayCommunicate;
    std::function<MeshRouter*()> router;
    std::function<ContactBook*()> contacts;
    std::function<DiscoveryIdentity*()> discovery;
    std::function<PeerProfile()> publicProfile;
    std::function<void(const std::string&)> warn;
    std::function<bool(const std::string& peerId)> blacklisted;
    std::function<bool(const std::string& peerId)> declined;
    // The people list; none when no devices controller is registered.
    std::function<std::shared_ptr<TransportPeopleList>()> people;
    std::function<void(const PeerProfile&, const std::string& endpointKey, bool connected)> showDevice;
    // The LAN transport's connect (address, contact id, alias); absent
    // without a LAN transport.
    std::function<QCoro::Task<void>(std::string address, std::optional<std::string> contactId,
                                    std::optional<std::string> alias)>
        connect;
    std::function<bool()> lanPaused;
    // The hosting switch; absent, the companion's own `lanHosting`.
    std::function<bool()> lanHosting;
    // The host's listening port while it runs.
    std::function<std::optional<std::uint16_t>()> hostPort;
    LanAdvertiser* advertiser = nullptr;
    // Whether a session that is not closed belongs to the contact.
    std::function<bool(const std::string& contactId)> sessionOpenFor;
    // The notifications' recognition of a discovered peer as a known one.
    std::function<QCoro::Task<void>(std::string discoveredId, std::string knownId)> recognizePeer;
    // Contact pairing's consent expiry. FIXME: live-video observations
    // join the refresh once they exist.
    std::function<void()> expireConversationConsents;

    // --- the peer refresh
    std::function<bool()> contactsRestricted;
    // None when no connection service is registered.
    std::function<std::shared_ptr<ConnectionService>()> connections;
    // The in-person peers of contact pairing.
    std::function<QCoro::Task<void>()> refreshInPersonPeers;
    // Beacon mode fences off ordinary traffic; the running finding beacon
    // (compared by identity) and whether the beacon radio is current.
    std::function<bool()> beaconFencesOrdinary;
    std::function<std::shared_ptr<const void>()> findingBeacon;
    std::function<bool()> beaconRadioCurrent;
    // The peers with a connected, current fast lane whose session has a peer
    // profile: the lane's peer id, that profile and the id of the session's
    // discovery profile.
    struct FastLanePeer {
        std::string peerId;
        PeerProfile profile;
        std::string discoveryId;
    };
    std::function<std::vector<FastLanePeer>()> fastLanePeers;
    // The endpoint's direct session is connected and not declined.
    std::function<bool(const std::string& endpointId)> endpointConnected;
    // The endpoint of a connected, not declined direct session of the peer.
    std::function<std::optional<std::string>(const std::string& peerId)> connectedEndpointOf;
    std::function<QCoro::Task<void>(PeerProfile profile, std::string endpointId)> registerPeer;
    // The identity fingerprint stored for a contact.
    std::function<std::optional<std::string>(const std::string& contactId)> contactKey;
};

class TransportLanDiscovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 peerRevision READ peerRevision NOTIFY peerRevisionChanged BINDABLE bindablePeerRevision)

public:
    static constexpr std::size_t kAutoConnectLimit = 512;
    static constexpr std::chrono::seconds kAutoConnectBackOff{10};

    explicit TransportLanDiscovery(LanDiscoveryEnvironment environment);
    ~TransportLanDiscovery() override;

    // Resolved services, the most recently found last.
    void addService(LanServiceRecord service);
    void removeService(const std::string& key);
    // Replaces every service with those given, the most recently found last.
    void setServices(std::vector<LanServiceRecord> services) { m_services = std::move(services); }
    const std::vector<LanServiceRecord>& services() const { return m_services; }

    bool lanHosting = false;
    // The attributes a feature adds to the advertisement after the
    // discovery's own, asked at each announcement; absent, none.
    std::function<LanAttributes()> featureAttributes;
    // Fixed-group LAN routes, bound by the gatherings once built; absent,
    // none: the refresh first retires the routes that may no longer run,
    // then starts the routes of each service it walks; the announced
    // recognition tags leave out fixed-route tags while such routes may
    // not run.
    std::function<void()> retireFixedGroupLanRoutes;
    std::function<void(const LanServiceRecord& service, const PeerProfile& profile)> refreshFixedGroupLan;
    std::function<void(std::vector<std::string>& recognition)> adjustLanRecognition;
    // The TXT attributes of this device's announcement.
    LanAttributes lanDiscoveryAttributes() const;

    SharedResult<void> announceProfile();
    QCoro::Task<void> refreshHostAnnouncement(bool reportFailure = false);
    void refreshLanPeers(bool retryConnections = false);
    QCoro::Task<void> connectAutomatically(std::string contactId, std::string primaryUrl,
                                           std::vector<std::string> furtherUrls, std::string alias);
    QCoro::Task<void> promoteDiscovery(std::string discoveredId, std::string knownId);

    // The running peer refresh, starting one when none runs; a call while
    // one runs asks it for one more pass.
    SharedResult<void> refreshPeers();
    std::optional<SharedResult<void>> runningPeerRefresh() const { return m_peerRefresh; }
    // One pass of the peer refresh.
    QCoro::Task<void> refreshPeersNow();
    // The discovery keyring's generation, the current alias and the public
    // profile; what sessions and fast lanes present to peers.
    CurrentDiscovery currentDiscoveryProof() const;
    // The running profile announcement, if any.
    std::optional<SharedResult<void>> runningAnnouncement() const { return m_announcement; }

    // The contacts being connected automatically.
    const std::set<std::string>& pairingPeers() const { return m_pairingPeers; }
    std::optional<ProtocolTime> autoConnectAt(const std::string& contactId) const;
    std::size_t autoConnectEntries() const { return m_autoConnectOrder.size(); }

    QCoro::Task<void> dispose();

    // Raised whenever a refresh sees other peers than the refresh of its
    // kind before it (the mesh and fast-lane peers of the peer refresh, the
    // peers behind the LAN services): whatever derives from the peers around
    // inside a reactive binding reads it and runs again.
    qint64 peerRevision() const { return m_peerRevision.value(); }
    QBindable<qint64> bindablePeerRevision() { return QBindable<qint64>(&m_peerRevision); }

Q_SIGNALS:
    void peerRevisionChanged();

private:
    void notePeersSeen(std::set<std::string>& last, std::set<std::string> seen);

    QCoro::Task<void> announceLoop();
    QCoro::Task<void> drainPeerRefresh();
    QCoro::Task<void> refreshBeaconPeers();
    QCoro::Task<void> refreshOrdinaryPeers();
    void warn(const std::string& text) const;
    bool hosting() const { return m_env.lanHosting ? m_env.lanHosting() : lanHosting; }
    void rememberAttempt(const std::string& contactId, ProtocolTime at);

    LanDiscoveryEnvironment m_env;
    std::vector<LanServiceRecord> m_services;
    bool m_announceAgain = false;
    std::optional<SharedResult<void>> m_announcement;
    bool m_peerRefreshAgain = false;
    std::optional<SharedResult<void>> m_peerRefresh;
    std::set<std::string> m_pairingPeers;
    std::map<std::string, ProtocolTime> m_autoConnectAt;
    std::map<std::string, int> m_autoConnectAttempts;
    std::vector<std::string> m_autoConnectOrder;
    std::set<std::string> m_seenPeers;
    std::set<std::string> m_seenLanPeers;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportLanDiscovery, qint64, m_peerRevision, 0,
                                         &TransportLanDiscovery::peerRevisionChanged)
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
