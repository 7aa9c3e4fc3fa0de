// TransportGroupStart: the start of the transport's private groups: the
// private group engine built once over its store with the transport's own
// collaborators as its inputs (what a group may send, who its contacts are,
// what it tells the user), the engine's start with the private room store
// opened after it, and its close at shutdown. A failed start leaves the
// groups not ready and empty, and says so in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/groups/group_talkie_binding.h"
#include "ulvox_transport/groups/private_group_engine_inputs.h"

namespace ulvox {

class ContactBook;
class MeshIdentity;
class PrivateGroup;
class ProtocolClock;

namespace transport {

class TransportBitchat;
class TransportEnvelopeSender;
class TransportContactsPort;
struct TransportDependencies;
class TransportGroups;
class TransportLifePort;
class TransportSendRoutes;
struct TalkieFloorObservation;

// What a transient group control answers until group controls travel.
inline constexpr const char* kGroupDeliveryUnavailable = "Group delivery unavailable";

class TransportGroupStart {
public:
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportGroups& groups;
        TransportBitchat& bitchat;
        // Late members: null before the service's initialisation.
        std::function<ContactBook*()> contactBook;
        std::function<std::shared_ptr<ProtocolClock>()> clock;
        std::function<std::shared_ptr<MeshIdentity>()> identity;
        // The service's predicates, its log and its own profile.
        std::function<bool()> mayCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<void(const std::string&)> warn;
        std::function<PeerProfile()> localProfile;
        std::function<std::string()> localId;
        // Whether a secure session to the peer is ready, or a sealed send
        // to it can be queued.
        std::function<bool(const std::string& peer)> isSecureReady;
        std::function<bool(const std::string& peer)> canQueueSealed;
        // Whether a sealed mesh send is the only way to the peer: no
        // session of the service's own with it is open.
        std::function<bool(const std::string& peer)> usesMeshDelivery;
        std::function<void(TalkieFloorObservation)> talkieFloorObserved;
        // The envelope path every group parcel takes in "GROUP:" text.
        std::function<TransportEnvelopeSender&()> envelopes;
        // The transient application path of the feature ports: the frame
        // sealed for the contact and flooded without being stored.
        TransportSendRoutes& sendRoutes;
        // The presence tags of the local group routes that the announced
        // profile carries now, and that profile announced again.
        std::function<std::vector<std::string>()> groupRecognitionTags;
        std::function<QCoro::Task<void>()> announceProfile;
    };

    // What the gathering companion lends the engine: the members reachable
    // over current edges, the send over a member's edge, whether a fixed
    // group's edge to the member is current (its fallback waits while it
    // is), and the work that follows every change of the groups.
    struct GatheringHooks {
        std::function<std::vector<PeerProfile>()> groupPeers;
        std::function<std::vector<GatheringGroupPeer>()> groupEdges;
        std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes parcel, std::int64_t expiresMs,
                                        TransmissionPriority priority, bool transition,
                                        std::function<bool()> current, bool noStore)>
            sendParcel;
        std::function<bool(const std::string& groupId, const PeerProfile& member)> fixedEdgeCurrent;
        std::function<void()> groupsChanged;
    };

    // What the group live video lends the engine: the received invitations
    // and the send of one over a member's gathering edge.
    struct LiveVideoHooks {
        std::function<void(std::string groupId, PeerProfile sender, GroupLiveVideoInvitation invitation,
                           std::function<bool()> current)>
            receiveInvitation;
        std::function<QCoro::Task<void>(std::string groupId, PeerProfile member, Bytes invitation,
                                        std::function<bool()> current)>
            sendGatheringInvitation;
    };

    explicit TransportGroupStart(Ports ports);

    // Set before the engine is built; unset hooks leave gatherings out.
    GatheringHooks gatherings;
    // May be set at any time; unset hooks drop invitations and send none.
    LiveVideoHooks liveVideo;

    // Builds the engine over the store of the collaborators (the volatile
    // store when they name none) and sets it on the groups; once.
    void buildEngine();
    // Starts the engine set on the groups, publishes its groups and its
    // quarantine flag, then opens the private room store and marks the
    // groups ready.
    QCoro::Task<void> start();
    // Completes when every change queued before it has ended; the engine
    // refuses every later change. Nothing without an engine. The engine's
    // sends still under way are given up first: their pumps end with them,
    // and the parcels stay queued for the next start.
    QCoro::Task<void> close();
    // The maintenance flush of the group queue while the groups are ready.
    QCoro::Task<void> flush();
    // Starts the resumption of a member whose Noise session was lost, while
    // the groups are ready; a failure goes to the log.
    void resumeAfterSessionLoss(const std::string& peer);
    // The gathering edges changed: a fixed-group fallback whose member is
    // now reached over a current fixed edge gives way to that route.
    void fixedRoutesChanged();

    PrivateGroupEngineInputs inputs(std::shared_ptr<GroupStore> store);
    // The user may communicate now and the transport permits the group: any
    // group while contact access is open; while it is restricted, never a
    // group with an open gathering, any other only when every live roster
    // entry is the local profile or an authorized known contact.
    bool permitted(const PrivateGroup& group) const;
    // The known contacts that announced the group capability, with
    // conversation consent and not blocked.
    std::vector<PeerProfile> groupContacts() const;
    // Of those, the ones a parcel can reach now.
    std::vector<PeerProfile> reachableGroupContacts() const;
    bool reachableGroupContact(const PeerProfile& peer) const;

private:
    QCoro::Task<void> openPrivateRoomStore();
    // Announces the profile again when the group routes' presence tags
    // differ from those the last look found, so that members near by
    // recognise a new route, and stop recognising a retired one, at once
    // instead of at the next periodic presence.
    void announceIfTagsChanged();
    void observeTalkieFloor(const std::string& groupId, const PeerProfile& sender, const ValueMap& signal);

    QCoro::Task<void> sendGroupText(std::string peerId, Bytes parcel, TransmissionPriority priority,
                                    std::function<bool()> current, std::optional<std::int64_t> protectedUntilMs,
                                    bool noStore, std::optional<SharedResult<void>> replacement = std::nullopt);
    // "GROUP:" and the parcel through the contact's private tunnel when that
    // is its only path; whether the tunnel took it.
    QCoro::Task<bool> sendGroupTunnel(std::string peerId, Bytes parcel, TransmissionPriority priority,
                                      std::function<bool()> current);

    // A fixed-group fallback under way, completed once the group route to
    // its member replaces it.
    struct FixedReplacement {
        std::string groupId;
        PeerProfile member;
        SharedResult<void> replaced;
    };

    Ports m_ports;
    // The fixed-group fallback the engine was given, which a live parcel of
    // a fixed group takes as well.
    decltype(PrivateGroupEngineInputs::sendFixedGroupFallback) m_inputsFallback;
    // Cancelled at close: every group send under way then ends at once, a
    // receipt wait for an absent member included, instead of when the mesh
    // router is disposed, which comes only after the engine's close. Each
    // send bridges it to a result of its own: the router listens through
    // the result's future, which keeps a single continuation, so one result
    // shared by every send would end only the last to listen.
    CancellationSource m_closing;
    std::vector<std::string> m_announcedTags;
    // Shared, so that a send ending after the start is gone forgets nothing.
    std::shared_ptr<std::map<std::uint64_t, FixedReplacement>> m_fixedReplacements =
        std::make_shared<std::map<std::uint64_t, FixedReplacement>>();
    std::uint64_t m_nextReplacement = 1;
    // Last: the resumptions it started end before the ports they use.
    TaskOwner m_tasks{"Transport closed"};
};

}  // namespace transport
}  // namespace ulvox
