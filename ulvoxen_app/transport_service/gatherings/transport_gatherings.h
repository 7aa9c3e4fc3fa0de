// TransportGatherings: the transport service's companion for gatherings.
// It holds their state (the generation every closing bumps, the revision a
// screen reads, the gathering edges, the sends under way over them and the
// admission of exchanges) and carries group parcels and announcements over
// edges both ways: a received parcel goes to the group engine only over a
// current edge of its sender, a parcel of the engine goes out over the
// member's edge with a check that turns false when the edge does, and every
// send whose check has turned false is cancelled when obsolete sends are
// retired.
//
// The link frames of exchanges pass their gates here and go on to the
// running exchanges (GatheringExchanges); a member an exchange made
// reachable is remembered as an edge.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_announcement_sync.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_delegations.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange_admission.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchanges.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_parcels_in_flight.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_resumes.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_transport.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class LanTransport;
class MeshIdentity;
class MeshRouter;
class PrivateGroup;
class PrivateGroupEngine;
class TimerFactory;

namespace transport {

class TransportGatherings : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 gatheringRevision READ gatheringRevision NOTIFY gatheringRevisionChanged)

public:
    struct Ports {
        // Not disposed, no shutdown under way, groups ready and the user may
        // communicate.
        std::function<bool()> running;
        // Running, a user interface attached and in the foreground.
        std::function<bool()> foreground;
        // Disposed: a queued revision bump is dropped then.
        std::function<bool()> disposed;
        std::function<bool(const std::string& id)> blocked;
        std::function<bool(const std::string& id)> suppressed;
        std::function<std::int64_t()> policyGeneration;
        std::function<std::int64_t(const std::string& id)> authorization;
        std::function<ProtocolTime()> now;
        std::function<std::shared_ptr<PrivateGroupEngine>()> engine;
        // The discovery identity the device presents on the mesh now.
        std::function<std::shared_ptr<const MeshIdentity>()> discovery;
        std::function<MeshRouter*()> mesh;
        std::function<bool(const PrivateGroup& group)> permitted;
        // Pairings pending in the transport, gathering exchanges included,
        // and the retired pairing session ids they share.
        std::function<std::size_t()> pendingPairings;
        std::function<bool(const std::string& sessionId)> retiredSession;
        std::function<void(const std::string& text)> warn;
        // For offers and creation: the user may communicate and the groups
        // are ready; contact access restricted; the mesh identity; the
        // timers; a joined contact reachable now; a peer of the router now.
        std::function<bool()> groupsAvailable;
        std::function<bool()> contactsRestricted;
        std::function<std::shared_ptr<const MeshIdentity>()> identity;
        std::function<TimerFactory*()> timers;
        std::function<bool(const std::string& peer)> contactReachable;
        std::function<bool(const std::string& peer)> meshPeerPresent;
        // The contact a peer is recognized as behind its discovery alias,
        // and whether a contact is authorized under restricted access.
        std::function<std::optional<PeerProfile>(const PeerProfile& peer)> recognizedContact;
        std::function<bool(const std::string& contact)> authorizedContact;
        // The gathering presence tags of the current discovery identity, and
        // announcing the profile again (in the background, a failure logged).
        std::function<std::vector<std::string>()> presenceTags;
        std::function<void()> announceProfile;
        // For exchanges: the device's private profile, the discovery
        // keyring's generation and the public profile announced with it, a
        // contact's verification revision and its stored profile, retiring
        // an ended exchange's session id and freeing its pairing slot.
        std::function<PeerProfile()> localProfile;
        std::function<std::int64_t()> discoveryGeneration;
        std::function<PeerProfile()> publicProfile;
        std::function<std::int64_t(const std::string& id)> verification;
        std::function<std::optional<PeerProfile>(const std::string& id)> knownContact;
        std::function<void(const std::string& sessionId)> retireSession;
        std::function<void()> slotFreed;
        // For fixed-group LAN routes: the LAN transport (none without one),
        // whether this device hosts on the local network, peers the user
        // disconnected or declined, and the discovered LAN services.
        std::function<LanTransport*()> lan;
        std::function<bool()> lanHosting;
        std::function<bool(const std::string& id)> disconnected;
        std::function<std::vector<LanServiceRecord>()> lanServices;
        // Where the gatherings take their exchange frames and their public
        // maps, for as long as they live; none when a test drives them
        // directly.
        MeshExchangeReceivers* exchanges = nullptr;
        PublicApplicationReceivers* publicMaps = nullptr;
    };

    // The host of a scanned code as the joining side finds it: the mesh
    // peer, the direct path to it, and for a closed code the contact it is.
    struct Route {
        std::optional<PeerProfile> expected;
        MeshDirectEgress path;
        MeshPeer peer;
    };

    explicit TransportGatherings(Ports ports);
    ~TransportGatherings() override;

    qint64 gatheringRevision() const { return m_revision; }
    std::uint64_t generation() const { return m_generation; }
    void bumpRevision();
    // Bumps the revision on a queued call, unless the transport is disposed
    // by then: nothing listening runs inside the code that retires.
    void signalRetirement();

    GatheringEdges& edges() { return m_edges; }
    GatheringParcelsInFlight& parcelsInFlight() { return m_inFlight; }
    GatheringExchangeAdmission& admission() { return m_admission; }
    GatheringOffers& offers() { return m_offers; }
    GatheringAnnouncementSync& announcements() { return m_announcements; }
    GatheringExchanges& exchanges() { return m_exchanges; }
    GatheringResumes& resumes() { return m_resumes; }
    FixedGroupLanTransport& lanRoutes() { return m_lanRoutes; }
    // Running exchanges; they count toward the transport's pairing slots.
    std::size_t exchangeCount() const { return m_exchanges.count(); }

    // --- joining
    // The first direct link of the peer, in the router's order, that is a
    // Bluetooth or LAN link (only Bluetooth when asked, only `link` when
    // given) and has a guarded writer.
    std::optional<MeshDirectEgress> gatheringPath(const std::string& peerId,
                                                  const std::optional<std::string>& link = std::nullopt,
                                                  bool bluetoothOnly = false) const;
    // None unless gatherings run in the foreground, the code's host is a
    // mesh peer with a gathering path and the code's keys, and for a closed
    // code a contact the group engine confirms for its invitation; an open
    // code finds nobody while contact access is restricted.
    std::optional<Route> gatheringRoute(const GatheringQr& code) const;
    // Opens the joining exchange with the code's host. StateError "Groups
    // unavailable"; GroupAdmissionCancelled without a route or a current
    // caller, or when the exchange is refused.
    GatheringParticipation joinGathering(const GatheringQr& code, std::function<bool()> current);
    // The offer's exchanges that wait for the host user or the owner.
    std::vector<GatheringArrival> arrivals(const std::shared_ptr<GatheringOffer>& offer) const;
    // After an exchange succeeded: the member becomes an edge of the group.
    void rememberPeer(GatheringExchange& exchange);

    // --- received over the mesh
    // A link frame of an exchange; dropped without an answer unless it
    // passes every gate.
    void receiveFrame(MeshPeer peer, ValueMap map);
    // FormatError "Invalid gathering parcel"; GroupAdmissionCancelled
    // without a current edge of the sender.
    QCoro::Task<void> receiveParcel(MeshPeer peer, Value payload, bool announcement);
    // FormatError "Invalid gathering approval"; GroupAdmissionCancelled
    // without a current edge of the sender.
    QCoro::Task<void> receiveDelegation(MeshPeer peer, Value payload);

    // --- the group engine's hooks
    QCoro::Task<void> sendGatheringParcel(std::string groupId, PeerProfile member, Bytes parcel,
                                          std::int64_t expiresMs, TransmissionPriority priority, bool transition,
                                          std::function<bool()> current, bool noStore);
    std::vector<GatheringGroupPeer> groupEdges() const;
    std::vector<PeerProfile> groupPeers() const;
    // Whether an edge of a fixed group with the member's keys is current:
    // its fallback over private envelopes waits while it is.
    bool fixedEdgeCurrent(const std::string& groupId, const PeerProfile& member) const;
    void retireObsoleteParcels();
    // A group live-video invitation over the member's edge, flooded as
    // transient gathering data while `current`, the discovery identity and
    // the edge hold; nothing without an edge to that member.
    QCoro::Task<void> sendGatheringVideoInvitation(std::string groupId, PeerProfile member, Bytes invitation,
                                                   std::function<bool()> current);

    // --- life
    // Bumps the generation, closes the open offer, drops fixed-group edges
    // and retires the sends that went with them; ordinary edges stay until
    // they expire.
    QCoro::Task<void> closeGatherings();
    void closeGatheringsInBackground();
    // Refreshes the routes: drops expired edges and stale fixed ones, and
    // resumes the routes of recognized peers without a current edge.
    void refreshRoutes();
    // At disposal, before the router goes: the announcement deliveries end,
    // every send under way is cancelled and every edge forgotten.
    QCoro::Task<void> settle();
    // After every change of the groups: sends whose check turned false end
    // and the owner's announcements go to the edges that lack them.
    void groupsChanged();
    // Announces the profile again when the presence tags changed since they
    // were last published.
    void publishPresence();
    const std::vector<std::string>& presenceTags() const { return m_presenceTags; }

Q_SIGNALS:
    void gatheringRevisionChanged();

private:
    GatheringEdges::Ports edgePorts();
    GatheringOffers::Ports offerPorts();
    GatheringAnnouncementSync::Ports announcementPorts();
    GatheringExchanges::Ports exchangePorts();
    GatheringResumes::Ports resumePorts();
    GatheringDelegations::Ports delegationPorts();
    FixedGroupLanTransport::Ports lanPorts();
    QCoro::Task<std::optional<GatheringAnnouncementSync::Carrier>> announcementCarrier(std::string group,
                                                                                       std::int64_t revision,
                                                                                       std::function<bool()> check);
    QCoro::Task<void> sendAnnouncement(GatheringEdge edge, Bytes bytes, ProtocolTime expires,
                                       SharedResult<void> cancelled, std::function<bool()> check);
    bool ingressAccepted(const MeshPeer& peer) const;
    // Closes the offer, every exchange and the fixed edges; the result
    // fails with the first failure once all have ended.
    SharedResult<void> closeAllNow();

    Ports m_ports;
    qint64 m_revision = 0;
    std::uint64_t m_generation = 0;
    GatheringEdges m_edges;
    GatheringParcelsInFlight m_inFlight;
    GatheringExchangeAdmission m_admission;
    GatheringOffers m_offers;
    GatheringAnnouncementSync m_announcements;
    GatheringExchanges m_exchanges;
    GatheringResumes m_resumes;
    GatheringDelegations m_delegations;
    FixedGroupLanTransport m_lanRoutes;
    std::vector<std::string> m_presenceTags;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks;
    // Dropped first: nothing reaches the gatherings once they go.
    MeshExchangeReceivers::Registration m_exchangeReceiving;
    std::vector<PublicApplicationReceivers::Registration> m_mapReceiving;
};

}  // namespace transport
}  // namespace ulvox
