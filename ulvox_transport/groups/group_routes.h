// GroupRoutes: the private group engine's side of the two kinds of group
// route (the gathering route of a group that runs an in-person gathering,
// the fixed route of a group without one) and of admission at a gathering.
//
// Routes are answered from the committed groups only: which groups have a
// usable route and under which bound key, the presence tags this device
// announces, recognising a peer's routes and the route of a rendezvous,
// whether a peer is a current member on a route and which queued parcels a
// route may carry. Admission is the owner's: it adds an arriving person in
// one change that starts the next epoch and hands back a signed gathering
// grant, which the arriving device checks and installs. Every operation
// that waits captures what it relies on first and gives up with
// GroupAdmissionCancelled as soon as any of it changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_talkie_binding.h"

namespace ulvox {

class GatheringMembershipPairing;
class GroupEngineCore;
class GroupMembership;
class PrivateGroupAnnouncements;
class SecureSession;
struct ReceivedSessionPacket;

// What the receiving side knows of the frame that carried a grant: when it
// was received and how much mesh lifetime the frame still had then.
using GatheringLifetimeSample = std::pair<ProtocolTime, std::chrono::microseconds>;

// The bytes to send and until when the carrying session is kept for them.
struct GatheringAdmission {
    Bytes bytes;
    std::int64_t carrierUntilMs = 0;
};

// The canonical CBOR [1, manifest, signature, gathering route key,
// announcement grant or null] an admitting device hands to a new member.
struct GatheringGrant {
    std::string manifest;
    std::string signature;
    std::string routeKey;
    std::optional<Bytes> announcementGrant;

    Bytes encode() const;
    // FormatError "Invalid gathering grant" for anything but that form.
    static GatheringGrant decode(ByteView bytes);
};

// The full organizer test: the local user accepted the group, the member
// is joined and on the roster, and the gathering's organizers hold its
// member commitment.
bool gatheringOrganizerOf(const PrivateGroup& group, std::string_view memberId);

class GroupRoutes {
public:
    using Check = std::function<bool()>;
    static constexpr std::int64_t kCarrierMs = 20'000;
    static constexpr std::size_t kMaxTags = 2;

    GroupRoutes(GroupEngineCore& core, GroupMembership& membership) : m_core(core), m_membership(membership) {}

    // Set by the engine: the announcement grant of an admission and the
    // copy a grant carries.
    PrivateGroupAnnouncements* announcements = nullptr;
    // Set by the engine: the delivery's eligibility and a flush.
    std::function<bool(const GroupEntry&, const PeerProfile&)> eligible;
    std::function<QCoro::Task<void>()> flush;

    // The group's usable route of the scope (none: the gathering route
    // first); FormatError when its stored key no longer binds.
    std::optional<GatheringEpoch> groupRouteEpoch(const std::string& groupId,
                                                  std::optional<GroupRouteScope> scope = std::nullopt) const;
    std::optional<GatheringEpoch> gatheringEpoch(const std::string& groupId) const;
    // Visits the usable route of every committed group in map order until
    // the visitor answers false.
    void forEachRoute(std::optional<GroupRouteScope> scope,
                      const std::function<bool(const GatheringEpoch&)>& visit) const;
    std::vector<GatheringEpoch> groupRoutes(std::optional<GroupRouteScope> scope = std::nullopt) const;

    // At most two presence tags of the alias: groups with undelivered work
    // first, then the most recently active, then by identifier.
    std::vector<std::string> gatheringRecognitionTags(std::string_view alias, bool includeFixedGroups = true) const;
    std::vector<GatheringEpoch> recognizedGroupRoutes(const PeerProfile& peer) const;
    // The one route whose selector matches; none when none or several do.
    std::optional<GatheringEpoch> gatheringRendezvous(std::string_view initiatorAlias, std::string_view localAlias,
                                                      std::string_view session, std::string_view selector,
                                                      std::optional<GroupRouteScope> scope = std::nullopt) const;
    bool groupRouteMemberCurrent(const std::string& groupId, const PeerProfile& peer,
                                 std::optional<GroupRouteScope> scope) const;
    bool gatheringMemberCurrent(const std::string& groupId, const PeerProfile& peer) const;

    // Parcels over route edges.
    bool hasGatheringEdge(const GroupEntry& entry, const PeerProfile& peer) const;
    // The same against edges read once for a whole scan of the queue: each
    // read of them walks every LAN service record of every route, which
    // per entry and member made a queue scan cost entries x members x
    // records.
    bool hasGatheringEdge(const GroupEntry& entry, const PeerProfile& peer,
                          const std::vector<GatheringGroupPeer>& edges) const;
    // The route edges now; none without gathering routes.
    std::vector<GatheringGroupPeer> gatheringEdges() const;
    bool fixedRouteAllows(const GroupEntry& entry, const PeerProfile& peer) const;
    // Offers the member again, over the fixed route, what it took before.
    QCoro::Task<void> resumeOnFixedRoute(std::string groupId, PeerProfile peer, Check current);

    // The pairing of a route session with an existing member.
    std::shared_ptr<GatheringMembershipPairing> openGroupRouteMembership(const GatheringEpoch& epoch, Check current,
                                                                         bool resumeInitiator,
                                                                         PeerProfile presentedLocal,
                                                                         PeerProfile peer, bool lanAliasOnly = false);

    bool mayHostGathering(const std::string& groupId) const;
    bool mayAdmitClosedGatheringMember(const std::string& groupId, const PeerProfile& expected) const;
    bool matchesClosedGatheringInvitation(const std::string& groupId, const PeerProfile& organizer) const;

    // The owner's admission of the peer of a hosting gathering session.
    QCoro::Task<GatheringAdmission> admitGatheringMember(SecureSession& session, Check current);
    // One change adding the peer (nothing for a member arriving again).
    QCoro::Task<GroupRecord> admitGatheringPeer(std::string groupId, PeerProfile peer, bool open, Check allowed);
    Bytes gatheringGrant(const PrivateGroup& group, std::optional<Bytes> announcementGrant) const;
    // The arriving (or recovering) device's side.
    QCoro::Task<GroupRecord> installGatheringGrant(SecureSession& session, const ReceivedSessionPacket& packet,
                                                   Check current, std::optional<GatheringLifetimeSample> sample);
    QCoro::Task<void> setGatheringOrganizer(std::string groupId, std::string memberId, Check current,
                                            bool organizer);

private:
    // The epochs bound from one committed record's keys, kept while that
    // very record is the committed one: records never change in place, so
    // a route is restored and bound once per record, not once per query.
    struct BoundRoutes {
        std::weak_ptr<const PrivateGroup> record;
        std::optional<GatheringEpoch> gathering;
        std::optional<GatheringEpoch> fixed;
    };

    bool usable(const PrivateGroup& group, const std::string& localId) const;
    std::optional<GatheringEpoch> routeOf(const std::string& groupId, std::optional<GroupRouteScope> scope,
                                          const std::string& localId) const;
    GatheringEpoch bound(const GroupRecord& record, GroupRouteScope scope) const;

    GroupEngineCore& m_core;
    GroupMembership& m_membership;
    mutable std::map<std::string, BoundRoutes> m_bound;
};

}  // namespace ulvox
