// TransportDirectSide: the direct side of the transport service, the four
// companions that reach peers without the mesh: the direct sessions, the
// LAN discovery, the Nearby sessions and the device sends. It builds each
// one's environment over the narrow ports of the transport core and the
// siblings they call, owns them, and tears them down in the reverse order
// of their building. Siblings built after it are reached through getters,
// which answer null (or must not be called) before they exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_protocol/peer_profile.h"

class QPropertyNotifier;

namespace ulvox {

class ContactBook;
class LanAdvertiser;
class MeshRouter;
class SecureSession;
class TaskOwner;

namespace transport {

class DirectPairingPort;
struct DirectFeatureHooks;
class TransportContactsPort;
struct TransportDependencies;
class TransportDeviceSends;
class TransportDirectLinks;
class TransportDirectSessions;
class TransportFastLanes;
class TransportJoinedAddresses;
class TransportLanBrowsing;
class TransportLanDiscovery;
class TransportLanPeers;
struct TransportLifeHooks;
class TransportLifePort;
class TransportMeshPrivateChannel;
class TransportNearbySessions;

class TransportDirectSide {
public:
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportDirectLinks& links;
        TransportLanPeers& lanPeers;
        TransportMeshPrivateChannel& meshPrivate;
        DirectPairingPort& pairing;
        DirectFeatureHooks& features;
        // Null without a DNS-SD broadcaster.
        LanAdvertiser* advertiser = nullptr;
        // Late members: null before the service's initialisation.
        std::function<ContactBook*()> contactBook;
        std::function<MeshRouter*()> mesh;
        // Siblings built after this side: null (the fast lanes) or not to
        // be called before they exist.
        std::function<TransportFastLanes*()> fastLanes;
        std::function<TransportLifeHooks&()> lifeHooks;
        std::function<void()> expireConversationConsents;
        std::function<bool()> sociableAttached;
        // The service's predicates, its log and its public profile.
        std::function<bool()> mayCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<void(const std::string&)> warn;
        std::function<PeerProfile()> publicProfile;
        // The envelope send with its default options, and whether a peer is
        // reached over a secure transport.
        std::function<QCoro::Task<void>(std::string peerId, std::string text)> sendEnvelope;
        std::function<bool(const std::string& peerId)> usesSecureTransport;
        // The native finding beacon held (compared by identity) and whether
        // the beacon radio is current.
        std::function<std::shared_ptr<const void>()> findingBeacon;
        std::function<bool()> beaconRadioCurrent;
    };

    explicit TransportDirectSide(Ports ports);
    ~TransportDirectSide();
    TransportDirectSide(const TransportDirectSide&) = delete;
    TransportDirectSide& operator=(const TransportDirectSide&) = delete;

    TransportDirectSessions& sessions() const { return *m_directSessions; }
    TransportLanDiscovery& lanDiscovery() const { return *m_lanDiscovery; }
    TransportNearbySessions& nearbySessions() const { return *m_nearbySessions; }
    TransportDeviceSends& deviceSends() const { return *m_deviceSends; }

    // The sessions of the direct sessions now, each guarded.
    std::vector<QPointer<SecureSession>> sessionPointers() const;
    // The LAN peers read afresh what the browser keeps of what it found.
    void refreshLanPeers(const TransportLanBrowsing& browsing, bool retryConnections);
    // The contacts to dial again at the address the user joined them at,
    // oldest join first: (contact id, address) of every permitted, unblocked
    // contact with a known identity. Reads the stored list on the first
    // call and stores it again when a join has turned into a contact.
    std::vector<std::pair<std::string, std::string>> joinedContacts();
    TransportJoinedAddresses& joinedAddresses() const { return *m_joinedAddresses; }
    // Remembers the joins that have become contacts and stores the list.
    void settleJoins();
    // Disposes the LAN discovery, then the direct sessions.
    QCoro::Task<void> settleBindings();

private:
    Ports m_ports;
    std::unique_ptr<TransportDirectSessions> m_directSessions;
    std::unique_ptr<TransportLanDiscovery> m_lanDiscovery;
    std::unique_ptr<TransportNearbySessions> m_nearbySessions;
    std::unique_ptr<TransportDeviceSends> m_deviceSends;
    std::unique_ptr<TransportJoinedAddresses> m_joinedAddresses;
    // The writes of the joined addresses, in order.
    std::unique_ptr<TaskOwner> m_joinWrites;
    std::unique_ptr<QPropertyNotifier> m_joinFollower;
};

}  // namespace transport
}  // namespace ulvox
