/*
 * Answers which route a group offers, who may use it, and how a new member is taken in over one.
 * Lookups read the committed groups and keep built routes in m_bound. To admit someone, the host
 * changes the membership and returns a GatheringGrant; the other side decodes it, verifies it and
 * installs the group. Admission captures the local keys, policy generation and contact revision at
 * the start and tests them again through a check, since the state can change at a co_await. Edits
 * run inside state.change, and the record is looked up again afterwards.
 */
#include "ulvox_transport/groups/group_routes.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/gathering_membership_pairing.h"
#include "ulvox_transport/groups/gathering_pairing.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_membership.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_stored_checks.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

// Counts commitments in the roster of an open gathering. A roster of 15 may grow to 16; at 16 a
// newcomer is refused.
constexpr std::size_t kMaxGatheringRoster = 16;

// Reads the last committed groups, so inside a change it does not show the edits made so far. Null
// for an unknown id. The pointer leads into the table: copy the GroupRecord before a co_await or a
// change.
const GroupRecord* routeGroup(const GroupEngineCore& core, const std::string& groupId) {
    return core.state.committedGroups().find(groupId);
}

// The queue as last committed: between changes the live table is exactly
// that; during one, each entry's committed value.
template <typename Visit>
void forEachCommittedEntry(GroupEngineCore& core, Visit visit) {
    const auto& queue = core.state.tables.queue;
    for (const auto& [id, entry] : queue) {
        if (!core.state.inChange()) {
            visit(entry);
            continue;
        }
        if (const GroupEntry* committed = queue.committed(id)) visit(*committed);
    }
}

// Only what identifies a person goes into a signed roster.
PeerProfile rosterProfile(const PeerProfile& peer) {
    PeerProfile out;
    out.id = peer.id;
    out.name = peer.name;
    out.identity = peer.identity;
    return out;
}

bool hasIdentityKeys(const PeerProfile& profile) {
    return profile.identity && profile.identity->get("signing").text() != nullptr &&
           profile.identity->get("recipient").text() != nullptr;
}

}  // namespace

// A list of exactly five items, the first being the form number 1. A missing announcement is
// written as null, because decode refuses a list of four.
Bytes GatheringGrant::encode() const {
    ValueList items;
    items.emplace_back(1);
    items.emplace_back(manifest);
    items.emplace_back(signature);
    items.emplace_back(routeKey);
    if (announcementGrant) {
        items.emplace_back(*announcementGrant);
    } else {
        items.emplace_back(nullptr);
    }
    return CanonicalCbor::encode(Value(std::move(items)));
}

// Checks the shape alone: five items, the number 1, three texts, then null or bytes. Whether the
// signature fits the manifest is settled by installGatheringGrant through verifyManifest. The size
// is tested before the items, which keeps the indexes in range.
GatheringGrant GatheringGrant::decode(ByteView bytes) {
    Value value;
    try {
        value = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        throw FormatError("Invalid gathering grant");
    }
    const auto* items = value.list();
    if (items == nullptr || items->size() != 5 || (*items)[0].integer() == nullptr || *(*items)[0].integer() != 1 ||
        (*items)[1].text() == nullptr || (*items)[2].text() == nullptr || (*items)[3].text() == nullptr ||
        !((*items)[4].isNull() || (*items)[4].isBytes())) {
        throw FormatError("Invalid gathering grant");
    }
    GatheringGrant grant;
    grant.manifest = *(*items)[1].text();
    grant.signature = *(*items)[2].text();
    grant.routeKey = *(*items)[3].text();
    if (const auto* announcement = (*items)[4].bytes()) grant.announcementGrant = *announcement;
    return grant;
}

bool gatheringOrganizerOf(const PrivateGroup& group, std::string_view memberId) {
    return group.accepted && groupListHas(group.joined, std::string(memberId)) && group.hasRosterEntry(memberId) &&
           isGatheringOrganizer(group, memberId);
}

bool GroupRoutes::usable(const PrivateGroup& group, const std::string& localId) const {
    return group.accepted && groupListHas(group.joined, localId) && !m_core.blocked(group.owner()) &&
           m_core.permitted(group) && !m_core.state.quarantinedGroups.contains(group.id());
}

// Builds a route once per group record and scope, then returns the held copy. The caller must have
// seen that the scope's route key is set, as routeOf does, because it is dereferenced here.
GatheringEpoch GroupRoutes::bound(const GroupRecord& record, GroupRouteScope scope) const {
    // With 3 groups the sweep runs once the map holds more than 14 entries. It removes those whose
    // record no longer exists, so groups that are gone do not pile up.
    if (m_bound.size() > 2 * m_core.state.committedGroups().size() + 8) {
        std::erase_if(m_bound, [](const auto& item) { return item.second.record.expired(); });
    }
    BoundRoutes& routes = m_bound[record->id()];
    // Record identity decides whether the held routes still count: once the table holds another
    // object for this id, both are dropped and built anew. The weak pointer does not keep the old
    // record alive, and an expired one locks to null, which also differs.
    if (routes.record.lock() != record) routes = BoundRoutes{record, std::nullopt, std::nullopt};
    std::optional<GatheringEpoch>& held = scope == GroupRouteScope::gathering ? routes.gathering : routes.fixed;
    if (!held) {
        held = scope == GroupRouteScope::gathering ? gatheringRoute(*record, *record->gatheringRouteKey)
                                                   : fixedRoute(*record, *record->fixedRouteKey);
    }
    return *held;
}

std::optional<GatheringEpoch> GroupRoutes::groupRouteEpoch(const std::string& groupId,
                                                           std::optional<GroupRouteScope> scope) const {
    return routeOf(groupId, scope, m_core.localId());
}

// With no scope given, the gathering route wins over the fixed one. A group being left loses its
// fixed route but not its gathering route. With scope fixed, a group that has just a gathering key
// gives nothing.
std::optional<GatheringEpoch> GroupRoutes::routeOf(const std::string& groupId, std::optional<GroupRouteScope> scope,
                                                   const std::string& localId) const {
    if (m_core.state.closed()) return std::nullopt;
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr || !usable(**found, localId)) return std::nullopt;
    const PrivateGroup& group = **found;
    if (scope != GroupRouteScope::fixed && group.gatheringRouteKey) return bound(*found, GroupRouteScope::gathering);
    if (scope != GroupRouteScope::gathering && !m_core.state.leaving.contains(groupId) && group.fixedRouteKey) {
        return bound(*found, GroupRouteScope::fixed);
    }
    return std::nullopt;
}

std::optional<GatheringEpoch> GroupRoutes::gatheringEpoch(const std::string& groupId) const {
    return groupRouteEpoch(groupId, GroupRouteScope::gathering);
}

void GroupRoutes::forEachRoute(std::optional<GroupRouteScope> scope,
                               const std::function<bool(const GatheringEpoch&)>& visit) const {
    if (m_core.state.closed()) return;
    const std::string local = m_core.localId();
    // Ids are copied first and looked up again one by one, so a visit that alters the table does
    // not break the walk. A group yields at most one route, even with both keys set.
    std::vector<std::string> ids;
    for (const auto& item : m_core.state.committedGroups()) ids.push_back(item.first);
    for (const auto& id : ids) {
        const auto route = routeOf(id, scope, local);
        if (route && !visit(*route)) return;
    }
}

std::vector<GatheringEpoch> GroupRoutes::groupRoutes(std::optional<GroupRouteScope> scope) const {
    std::vector<GatheringEpoch> out;
    forEachRoute(scope, [&out](const GatheringEpoch& route) {
        out.push_back(route);
        return true;
    });
    return out;
}

std::vector<std::string> GroupRoutes::gatheringRecognitionTags(std::string_view alias, bool includeFixedGroups) const {
    const std::int64_t now = m_core.nowMs();
    std::set<std::string> pending;
    forEachCommittedEntry(m_core, [this, now, &pending](const GroupEntry& entry) {
        const auto* expires = entry->get("expires").integer();
        if (expires == nullptr || now >= *expires) return;
        bool taken = false;
        if (const auto* sent = entry->get("sent").map()) {
            for (const auto& [member, flag] : *sent) taken = taken || flag.isTrue();
        }
        // Once some member is marked as sent, the entry keeps its group pending only if it is a
        // post. A receipt sent to one member no longer counts, and neither does an entry whose
        // body cannot be read.
        if (taken) {
            const auto body = m_core.state.packetBody(entry);
            if (!body || body->get("kind") != Value("post")) return;
        }
        if (const auto* group = entry->get("group").text()) pending.insert(*group);
    });
    struct Recognition {
        std::int64_t activity = 0;
        bool pending = false;
        GatheringEpoch route;
    };
    std::vector<Recognition> entries;
    const auto scope = includeFixedGroups ? std::nullopt : std::optional<GroupRouteScope>(GroupRouteScope::gathering);
    forEachRoute(scope, [this, &pending, &entries](const GatheringEpoch& route) {
        std::int64_t activity = 0;
        if (const GroupRecord* group = routeGroup(m_core, route.group())) {
            for (const auto& message : (*group)->messages) {
                if (const auto* time = message->get("time").integer()) activity = std::max(activity, *time);
            }
        }
        entries.push_back({activity, pending.contains(route.group()), route});
        return true;
    });
    // Pending first, then newest activity, then id. A pending group with activity 5 comes before
    // idle ones with 90 and 40. The id settles ties, so the cut at kMaxTags picks the same groups
    // as long as the state is the same.
    std::sort(entries.begin(), entries.end(), [](const Recognition& a, const Recognition& b) {
        if (a.pending != b.pending) return a.pending;
        if (a.activity != b.activity) return a.activity > b.activity;
        return a.route.group() < b.route.group();
    });
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < entries.size() && i < kMaxTags; ++i) tags.push_back(entries[i].route.tag(alias));
    return tags;
}

std::vector<GatheringEpoch> GroupRoutes::recognizedGroupRoutes(const PeerProfile& peer) const {
    std::vector<GatheringEpoch> out;
    forEachRoute(std::nullopt, [&out, &peer](const GatheringEpoch& route) {
        if (route.recognizes(peer.id, peer.recognition)) out.push_back(route);
        return true;
    });
    return out;
}

// Finds the one group whose selector for these aliases and this session equals the given one. If
// two groups match, the walk stops and nothing is returned, so a session is not tied to a group by
// chance.
std::optional<GatheringEpoch> GroupRoutes::gatheringRendezvous(std::string_view initiatorAlias,
                                                               std::string_view localAlias, std::string_view session,
                                                               std::string_view selector,
                                                               std::optional<GroupRouteScope> scope) const {
    std::optional<GatheringEpoch> match;
    bool ambiguous = false;
    forEachRoute(scope, [&](const GatheringEpoch& route) {
        if (route.selector(initiatorAlias, localAlias, session) != selector) return true;
        if (match) {
            ambiguous = true;
            return false;
        }
        match = route;
        return true;
    });
    if (ambiguous) return std::nullopt;
    return match;
}

// The peer must be joined, hold a roster entry and not be blocked, and the local side must have a
// route in this scope. The id alone proves nothing: the presented keys have to equal those in the
// member entry.
bool GroupRoutes::groupRouteMemberCurrent(const std::string& groupId, const PeerProfile& peer,
                                          std::optional<GroupRouteScope> scope) const {
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr) return false;
    const PrivateGroup& group = **found;
    const PeerProfile* entry = group.member(peer.id);
    if (entry == nullptr || !group.hasRosterEntry(peer.id) || !groupListHas(group.joined, peer.id) ||
        m_core.blocked(peer.id)) {
        return false;
    }
    return groupRouteEpoch(groupId, scope).has_value() && PrivateGroup::sameKeys(*entry, peer);
}

bool GroupRoutes::gatheringMemberCurrent(const std::string& groupId, const PeerProfile& peer) const {
    return groupRouteMemberCurrent(groupId, peer, GroupRouteScope::gathering);
}

bool GroupRoutes::hasGatheringEdge(const GroupEntry& entry, const PeerProfile& peer) const {
    if (!m_core.inputs.gatheringGroupEdges) return false;
    return hasGatheringEdge(entry, peer, m_core.inputs.gatheringGroupEdges());
}

std::vector<GatheringGroupPeer> GroupRoutes::gatheringEdges() const {
    if (!m_core.inputs.gatheringGroupEdges) return {};
    return m_core.inputs.gatheringGroupEdges();
}

bool GroupRoutes::hasGatheringEdge(const GroupEntry& entry, const PeerProfile& peer,
                                   const std::vector<GatheringGroupPeer>& edges) const {
    const auto* group = entry->get("group").text();
    if (group == nullptr) return false;
    for (const auto& edge : edges) {
        // An edge counts for its own group and for a peer with the same keys. A fixed edge carries
        // limited traffic, so the entry must pass fixedRouteAllows too; another edge of the same
        // peer may still allow it.
        if (edge.group != *group || !PrivateGroup::sameKeys(edge.peer, peer)) continue;
        if (!edge.fixed || fixedRouteAllows(entry, peer)) return true;
    }
    return false;
}

// A fixed route carries the local member's own packets addressed to this very peer: receipts, and
// posts whose committed message has no attachment. Other kinds are refused, and so is a post whose
// message is gone.
bool GroupRoutes::fixedRouteAllows(const GroupEntry& entry, const PeerProfile& peer) const {
    const auto body = m_core.state.packetBody(entry);
    if (!body || body->get("author") != Value(m_core.localId()) || body->get("target") != Value(peer.id)) return false;
    const Value& kind = body->get("kind");
    if (kind == Value("receipt")) return true;
    if (kind != Value("post")) return false;
    const auto* groupId = entry->get("group").text();
    const GroupRecord* group = groupId != nullptr ? routeGroup(m_core, *groupId) : nullptr;
    if (group == nullptr) return false;
    for (const auto& message : (*group)->messages) {
        if (message->get("id") == body->get("message")) return !message->contains("attachment");
    }
    return false;
}

// Offers the peer again what was already marked as sent to it. Dropping its mark inside a change
// makes the entries look unsent to that peer, and flush is called once the change is done.
QCoro::Task<void> GroupRoutes::resumeOnFixedRoute(std::string groupId, PeerProfile peer, Check current) {
    const Check admit = [this, groupId, peer, current] {
        return (!current || current()) && groupRouteMemberCurrent(groupId, peer, GroupRouteScope::fixed);
    };
    // groupId and peer are captured by reference. They are by-value parameters of this coroutine
    // and live in its frame until the change has finished.
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &peer]() -> QCoro::Task<void> {
        auto& queue = m_core.state.tables.queue;
        // The loop replaces queue entries, so it walks a copy.
        std::vector<std::pair<std::string, GroupEntry>> snapshot(queue.begin(), queue.end());
        for (const auto& [id, entry] : snapshot) {
            if (entry->get("group") != Value(groupId)) continue;
            const auto* sent = entry->get("sent").map();
            if (sent == nullptr || !sent->get(peer.id).isTrue()) continue;
            if (!fixedRouteAllows(entry, peer) || !eligible || !eligible(entry, peer)) continue;
            ValueMap copy = *entry;
            ValueMap marks = *sent;
            // Other members' marks stay: {A: true, B: true} with peer A becomes {B: true}. The
            // entry is shared and const, so the edit goes into a copy.
            marks.erase(peer.id);
            copy.set("sent", Value(std::move(marks)));
            queue.assign(id, std::make_shared<const ValueMap>(std::move(copy)));
        }
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), admit);
    co_await changing;
    // The peer may have lost its place while the change ran, so the check is repeated before
    // flushing.
    if (!admit() || !flush) co_return;
    auto flushing = flush();
    co_await flushing;
}

// Sets up a pairing against a snapshot of the members who could be on the other end. Two checks
// guard it: allowed covers the local side and the route, pairingCurrent adds the candidates.
// Throws GroupAdmissionCancelled when epoch is no longer the group's route.
std::shared_ptr<GatheringMembershipPairing> GroupRoutes::openGroupRouteMembership(const GatheringEpoch& epoch,
                                                                                  Check current,
                                                                                  bool resumeInitiator,
                                                                                  PeerProfile presentedLocal,
                                                                                  PeerProfile peer,
                                                                                  bool lanAliasOnly) {
    const PeerProfile local = m_core.localProfile();
    const std::int64_t policy = m_core.policyGeneration();
    const std::string groupId = epoch.group();
    const GroupRouteScope scope = epoch.scope();
    const std::string commitment = epoch.commitment();
    const Check allowed = [this, current, local, policy, groupId, scope, commitment] {
        if ((current && !current()) || !PrivateGroup::sameKeys(local, m_core.localProfile()) ||
            m_core.policyGeneration() != policy) {
            return false;
        }
        // The route's commitment is compared, not the record, so a new record with the same route
        // does not end the pairing while a changed route does.
        const auto route = groupRouteEpoch(groupId, scope);
        return route && route->commitment() == commitment;
    };
    const auto route = groupRouteEpoch(groupId, scope);
    if (!route || route->commitment() != commitment) throw GroupAdmissionCancelled();
    const PrivateGroup& group = **routeGroup(m_core, groupId);
    std::vector<PeerProfile> members;
    std::map<std::string, std::int64_t> revisions;
    for (const PeerProfile* member : groupRosterMembers(group)) {
        if (member->id == local.id || !groupListHas(group.joined, member->id) || m_core.blocked(member->id)) continue;
        members.push_back(*member);
        revisions[member->id] = m_core.contactRevision(member->id);
    }
    Check pairingCurrent = [this, allowed, revisions] {
        if (!allowed()) return false;
        // A change to a single candidate ends the pairing: with three members listed, blocking one
        // of them or a new contact revision for it makes this false.
        for (const auto& [member, revision] : revisions) {
            if (m_core.blocked(member) || m_core.contactRevision(member) != revision) return false;
        }
        return true;
    };
    GatheringMembershipOptions options;
    options.lanAliasOnly = lanAliasOnly;
    return std::make_shared<GatheringMembershipPairing>(m_core.inputs.identity, std::move(members),
                                                        std::move(pairingCurrent), resumeInitiator, local,
                                                        std::move(presentedLocal), std::move(peer), epoch, options);
}

bool GroupRoutes::mayHostGathering(const std::string& groupId) const {
    if (m_core.state.closed() || m_core.state.quarantinedGroups.contains(groupId)) return false;
    const GroupRecord* found = routeGroup(m_core, groupId);
    return found != nullptr && gatheringOrganizerOf(**found, m_core.localId()) && m_core.permitted(**found);
}

// For closed gatherings. The expected person is looked for among the members first and then among
// the invited, so somebody admitted earlier can come back. The keys must match that entry.
bool GroupRoutes::mayAdmitClosedGatheringMember(const std::string& groupId, const PeerProfile& expected) const {
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr) return false;
    const PrivateGroup& group = **found;
    const auto settings = group.gathering();
    if (!settings || settings->open()) return false;
    const PeerProfile* candidate = group.member(expected.id);
    if (candidate == nullptr) {
        const auto invited = std::find_if(group.invited.begin(), group.invited.end(),
                                          [&expected](const PeerProfile& p) { return p.id == expected.id; });
        if (invited != group.invited.end()) candidate = &*invited;
    }
    return mayHostGathering(groupId) && !m_core.blocked(expected.id) && candidate != nullptr &&
           PrivateGroup::sameKeys(*candidate, expected);
}

// The invited side's view: whether this organizer belongs to a closed invitation held here. The
// group need not be accepted yet, so accepted is not tested, but a declined one fails. The
// organizer's commitment must be among the organizers and the local one in the roster.
bool GroupRoutes::matchesClosedGatheringInvitation(const std::string& groupId, const PeerProfile& organizer) const {
    if (m_core.state.closed()) return false;
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr) return false;
    const PrivateGroup& group = **found;
    const PeerProfile* entry = group.member(organizer.id);
    const auto settings = group.gathering();
    if (entry == nullptr || !group.hasRosterEntry(organizer.id) || !settings || settings->open() || group.declined ||
        m_core.blocked(organizer.id) || !PrivateGroup::sameKeys(*entry, organizer)) {
        return false;
    }
    const auto roster = group.rosterCommitments();
    const std::string own = PrivateGroup::memberCommitment(groupId, m_core.localProfile());
    return settings->organizers().contains(PrivateGroup::memberCommitment(groupId, *entry)) && roster &&
           std::find(roster->begin(), roster->end(), own) != roster->end() && m_core.permitted(group);
}

// The host's half of admission. It adds the peer to the group, prepares an announcement for it
// where that is set up, and returns the encoded grant with its expiry. The session must come from
// a pairing that carries an invitation, with the peer's identity keys known.
QCoro::Task<GatheringAdmission> GroupRoutes::admitGatheringMember(SecureSession& session, Check current) {
    const auto pairing = std::dynamic_pointer_cast<GatheringPairing>(session.gathering());
    const std::optional<PeerProfile> peer = session.peerProfile();
    if (!pairing || !pairing->invitation() || !peer || !hasIdentityKeys(*peer) ||
        !PrivateGroup::sameKeys(session.localProfile(), m_core.localProfile())) {
        throw GroupAdmissionCancelled();
    }
    const std::string groupId = pairing->join().group();
    const bool open = pairing->join().open();
    const PeerProfile local = m_core.localProfile();
    const std::int64_t policy = m_core.policyGeneration();
    const std::int64_t revision = m_core.contactRevision(peer->id);
    // session may be destroyed during a wait. The QPointer turns null then, and allowed tests it
    // before use.
    const QPointer<SecureSession> held(&session);
    const std::string peerId = peer->id;
    const Check allowed = [this, groupId, open, local, policy, revision, held, pairing, current, peerId] {
        if (m_core.state.closed() || m_core.state.quarantinedGroups.contains(groupId) || (current && !current()) ||
            !pairing->current() || held.isNull() || held->state() != SessionState::connected || held->declined() ||
            !PrivateGroup::sameKeys(m_core.localProfile(), local)) {
            return false;
        }
        const GroupRecord* found = routeGroup(m_core, groupId);
        if (found == nullptr) return false;
        const PrivateGroup& group = **found;
        const auto settings = group.gathering();
        // Being an organizer is not enough to admit: the local member must own the group. A
        // gathering switched between open and closed since the pairing fails as well.
        return group.owner() == local.id && gatheringOrganizerOf(group, local.id) && settings &&
               settings->open() == open && m_core.permitted(group) && !m_core.blocked(peerId) &&
               m_core.policyGeneration() == policy && m_core.contactRevision(peerId) == revision;
    };
    auto admitting = admitGatheringPeer(groupId, *peer, open, allowed);
    const GroupRecord record = co_await admitting;
    // Tested again after each wait, so no grant is returned for a peer who was blocked or a group
    // that changed hands meanwhile.
    if (!allowed()) throw GroupAdmissionCancelled();
    const std::int64_t t = m_core.nowMs();
    std::optional<Bytes> announcement;
    if (announcements != nullptr) {
        auto preparing = announcements->prepareAnnouncementGrant(record, t);
        announcement = co_await preparing;
    }
    if (!allowed()) throw GroupAdmissionCancelled();
    GatheringAdmission admission{gatheringGrant(*record, announcement), t + kCarrierMs};
    co_return admission;
}

// Adds the peer within one change and returns the committed record. The checks are made inside it,
// against the groups as they stand when the change runs, which may be later than the call.
QCoro::Task<GroupRecord> GroupRoutes::admitGatheringPeer(std::string groupId, PeerProfile peer, bool open,
                                                         Check allowed) {
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &peer, open, allowed]() -> QCoro::Task<void> {
        if (allowed && !allowed()) throw GroupAdmissionCancelled();
        const GroupRecord* found = routeGroup(m_core, groupId);
        if (found == nullptr) throw GroupAdmissionCancelled();
        const GroupRecord committed = *found;
        // The peer is a member already, so nothing is edited and the caller can issue a grant
        // again. The same id with other keys is refused.
        if (const PeerProfile* entry = committed->member(peer.id)) {
            if (!PrivateGroup::sameKeys(*entry, peer)) throw GroupAdmissionCancelled();
            co_return;
        }
        const std::string commitment = PrivateGroup::memberCommitment(groupId, peer);
        const auto roster = committed->rosterCommitments();
        if (!roster) throw GroupAdmissionCancelled();
        // An open gathering takes newcomers while the roster has room; a commitment that is on the
        // roster without a member entry is refused. A closed one takes just people in invited,
        // compared by keys.
        if (open) {
            if (roster->size() >= kMaxGatheringRoster ||
                std::find(roster->begin(), roster->end(), commitment) != roster->end()) {
                throw GroupAdmissionCancelled();
            }
        } else if (std::none_of(committed->invited.begin(), committed->invited.end(),
                                [&peer](const PeerProfile& p) { return PrivateGroup::sameKeys(p, peer); })) {
            throw GroupAdmissionCancelled();
        }
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr) throw GroupAdmissionCancelled();
        std::erase_if(group->invited, [&peer](const PeerProfile& p) { return p.id == peer.id; });
        std::vector<PeerProfile> members = group->members();
        members.push_back(rosterProfile(peer));
        GroupMembershipOptions options;
        if (open) {
            // An open roster grows with the newcomer. For a closed gathering the option stays
            // unset, since matchesClosedGatheringInvitation already expects the invited person on
            // the roster.
            std::vector<std::string> grown = *roster;
            grown.push_back(commitment);
            options.roster = std::move(grown);
        }
        options.directGrantTo = peer.id;
        m_membership.membership(*group, std::move(members), options);
        // The policy is asked about the group with the newcomer in it, which the caller's check
        // could not see.
        if (!m_core.permitted(*group)) throw GroupAdmissionCancelled();
        if (announcements != nullptr) {
            const auto active = announcements->activeGatheringAnnouncement(*group);
            // When the running announcement is the local member's own, the newcomer is entered as
            // pending on its message, so the delivery status covers the new member too.
            if (active && active->author() == m_core.localId()) {
                for (const auto& message : group->messages) {
                    if (message->get("id") != Value(active->reference())) continue;
                    ValueMap statuses = message->get("status").isMap() ? message->get("status").asMap() : ValueMap{};
                    statuses.set(peer.id, "pending");
                    ValueMap& edited = m_core.state.editMessage(*group, message);
                    edited.set("status", Value(std::move(statuses)));
                    // editMessage may replace the element the loop stands on, so the loop ends
                    // here.
                    break;
                }
            }
        }
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr) throw GroupAdmissionCancelled();
    GroupRecord record = *found;
    co_return record;
}

Bytes GroupRoutes::gatheringGrant(const PrivateGroup& group, std::optional<Bytes> announcementGrant) const {
    if (!group.gatheringRouteKey) throw GroupAdmissionCancelled();
    GatheringGrant grant{group.manifest(), group.signature(), *group.gatheringRouteKey, std::move(announcementGrant)};
    return grant.encode();
}

// The arriving half of admission: installs the group from the grant, or updates the one already
// held. It runs in two cases: the session's GatheringPairing carries no invitation of its own, or
// a recovery pairing is answered by the side that did not initiate it. In recovery the group must
// already exist here.
QCoro::Task<GroupRecord> GroupRoutes::installGatheringGrant(SecureSession& session,
                                                            const ReceivedSessionPacket& packet, Check current,
                                                            std::optional<GatheringLifetimeSample> sample) {
    const auto purpose = session.gathering();
    const auto arriving = std::dynamic_pointer_cast<GatheringPairing>(purpose);
    const auto recovering = std::dynamic_pointer_cast<GatheringMembershipPairing>(purpose);
    const bool scanned = arriving && !arriving->invitation();
    const bool recovery = recovering && recovering->recovery() && !recovering->initiator();
    const std::optional<PeerProfile> peer = session.peerProfile();
    if ((!scanned && !recovery) || !peer || !hasIdentityKeys(*peer) || packet.session.data() != &session ||
        !PrivateGroup::sameKeys(session.localProfile(), m_core.localProfile())) {
        throw GroupAdmissionCancelled();
    }
    const std::string groupId = scanned ? arriving->join().group() : recovering->epoch().group();
    bool expectedOpen = false;
    GroupRecord captured;
    if (scanned) {
        expectedOpen = arriving->join().open();
    } else {
        const GroupRecord* found = routeGroup(m_core, groupId);
        const auto settings = found != nullptr ? (*found)->gathering() : std::nullopt;
        if (!settings) throw GroupAdmissionCancelled();
        expectedOpen = settings->open();
        captured = *found;
    }
    const PeerProfile local = m_core.localProfile();
    const std::int64_t policy = m_core.policyGeneration();
    const std::int64_t revision = m_core.contactRevision(peer->id);
    const QPointer<SecureSession> held(&session);
    const PeerProfile sender = *peer;
    const Check allowed = [this, groupId, purpose, held, current, local, policy, revision, sender, scanned,
                           expectedOpen, captured] {
        if (m_core.state.closed() || m_core.state.quarantinedGroups.contains(groupId) || (current && !current()) ||
            !purpose->current() || held.isNull() || held->state() != SessionState::connected || held->declined() ||
            !PrivateGroup::sameKeys(m_core.localProfile(), local) || m_core.blocked(sender.id) ||
            m_core.policyGeneration() != policy || m_core.contactRevision(sender.id) != revision) {
            return false;
        }
        // An open gathering needs no earlier trace of the group; a closed one needs a matching
        // invitation held here. In recovery the sender must be the owner and the held signature
        // must be unchanged since the call began.
        if (scanned) return expectedOpen || matchesClosedGatheringInvitation(groupId, sender);
        const GroupRecord* found = routeGroup(m_core, groupId);
        return captured->accepted && captured->owner() == sender.id && gatheringMemberCurrent(groupId, sender) &&
               found != nullptr && (*found)->signature() == captured->signature();
    };
    if (!allowed()) throw GroupAdmissionCancelled();
    const GatheringGrant grant = GatheringGrant::decode(packet.bytes);
    // The manifest is verified against the signature before a group is built from the grant. The
    // route key is then stored in the form the route encodes, not as it was received.
    auto granted = std::make_shared<PrivateGroup>(PrivateGroup::verifyManifest(grant.manifest, grant.signature));
    granted->gatheringRouteKey = gatheringRoute(*granted, grant.routeKey).encoded();
    const auto settings = granted->gathering();
    const PeerProfile* localEntry = granted->member(local.id);
    const PeerProfile* peerEntry = granted->member(sender.id);
    // A valid signature alone is not enough. The manifest must be for the expected group and
    // openness, list both sides with their present keys, and name the sender as an organizer.
    const bool bound = granted->id() == groupId && settings && settings->open() == expectedOpen &&
                       localEntry != nullptr && peerEntry != nullptr && granted->hasRosterEntry(local.id) &&
                       granted->hasRosterEntry(sender.id) && PrivateGroup::sameKeys(*localEntry, local) &&
                       PrivateGroup::sameKeys(*peerEntry, sender) &&
                       settings->organizers().contains(PrivateGroup::memberCommitment(groupId, *peerEntry));
    if (!bound) throw FormatError("Unbound gathering grant");
    // The announcement is opened before the change, which then just admits the copy. A grant
    // without one still installs.
    std::optional<OpenedAnnouncementGrant> opened;
    if (grant.announcementGrant && announcements != nullptr) {
        auto opening = announcements->openAnnouncementGrant(*granted, *grant.announcementGrant, sample);
        opened = co_await opening;
    }
    const Check admit = [this, allowed, granted] { return allowed() && m_core.permitted(*granted); };
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, &granted, &opened, admit,
                                                   local]() -> QCoro::Task<void> {
        if (!admit()) throw GroupAdmissionCancelled();
        PrivateGroup* record = m_core.state.editGroup(groupId);
        bool tookManifest = false;
        if (record == nullptr) {
            if (m_core.state.heldGroups() >= GroupEngineState::kMaxGroups) throw StateError("Group limit reached");
            // A copy, since granted is still read below and by admit. The raw pointer is taken
            // before the move and stays good while the state holds the group.
            auto fresh = std::make_shared<PrivateGroup>(*granted);
            record = fresh.get();
            m_core.state.installGroup(std::move(fresh));
        } else {
            const PeerProfile* owner = record->member(record->owner());
            const PeerProfile* grantedOwner = granted->member(granted->owner());
            // The owner and the owner's keys must be the same as before. With epoch 4 held, a
            // grant of epoch 3 is refused, epoch 4 passes only with the identical manifest, and
            // epoch 5 can be taken.
            if (record->declined || record->owner() != granted->owner() || owner == nullptr ||
                grantedOwner == nullptr || !PrivateGroup::sameKeys(*owner, *grantedOwner) ||
                granted->epoch() < record->epoch() ||
                (granted->epoch() == record->epoch() && granted->manifest() != record->manifest())) {
                throw GroupAdmissionCancelled();
            }
            GroupMembership::checkMembershipUpdate(*record, *granted, local);
            // A pending invitation held no place among the groups.
            if (record->pendingInvitation() && m_core.state.heldGroups() >= GroupEngineState::kMaxGroups) {
                throw StateError("Group limit reached");
            }
            // An unaccepted group takes the manifest even at an equal epoch. An accepted one at an
            // equal epoch keeps what it has, including reactionMembers and pollMembers.
            if (granted->epoch() > record->epoch() || !record->accepted) {
                record->takeManifest(*granted);
                record->gatheringRouteKey = granted->gatheringRouteKey;
                // Both lists must stay within joined, or the stored group fails to restore, and
                // the new manifest may have dropped members.
                record->reactionMembers.clear();
                record->pollMembers.clear();
                tookManifest = true;
            }
        }
        record->accepted = true;
        record->joined.clear();
        for (const auto& member : granted->members()) record->joined.push_back(member.id);
        if (tookManifest) refreshGroupParcels(m_core, *record);
        if (opened && announcements != nullptr) {
            auto copying = announcements->admitAnnouncementCopy(*record, *opened, local);
            co_await copying;
        }
    };
    auto changing = m_core.state.change(std::move(mutation), admit);
    co_await changing;
    if (m_core.kick) m_core.kick();
    const GroupRecord* found = routeGroup(m_core, groupId);
    if (found == nullptr) throw GroupAdmissionCancelled();
    GroupRecord installed = *found;
    co_return installed;
}

// Only the owner may do this, and for another joined member. organizer true adds the role and
// false takes it away.
QCoro::Task<void> GroupRoutes::setGatheringOrganizer(std::string groupId, std::string memberId, Check current,
                                                     bool organizer) {
    const GroupRecord* found = routeGroup(m_core, groupId);
    const std::string local = m_core.localId();
    if (found == nullptr || !(*found)->gathering() || !(*found)->hasRosterEntry(memberId) ||
        (*found)->member(memberId) == nullptr || (*found)->owner() != local || memberId == local ||
        !groupListHas((*found)->joined, memberId)) {
        throw GroupAdmissionCancelled();
    }
    const GroupRecord captured = *found;
    const GroupGathering settings = *captured->gathering();
    const std::int64_t policy = m_core.policyGeneration();
    const std::int64_t revision = m_core.contactRevision(memberId);
    const std::string commitment = PrivateGroup::memberCommitment(groupId, *captured->member(memberId));
    const Check allowed = [this, groupId, memberId, current, local, captured, policy, revision] {
        if (m_core.state.closed() || (current && !current()) || m_core.localId() != local) return false;
        const GroupRecord* now = routeGroup(m_core, groupId);
        // Another manifest or signature means the group's signed state changed since the call, and
        // the settings captured above would overwrite that change. New messages alone do not
        // matter.
        return now != nullptr && (*now)->accepted && (*now)->manifest() == captured->manifest() &&
               (*now)->signature() == captured->signature() && m_core.permitted(**now) &&
               !m_core.blocked(memberId) && m_core.policyGeneration() == policy &&
               m_core.contactRevision(memberId) == revision;
    };
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, allowed, settings, commitment,
                                                   organizer]() -> QCoro::Task<void> {
        if (!allowed()) throw GroupAdmissionCancelled();
        // Already as asked, so no new manifest is made.
        if (settings.organizers().contains(commitment) == organizer) co_return;
        std::set<std::string> organizers = settings.organizers();
        organizers.erase(commitment);
        if (organizer) organizers.insert(commitment);
        PrivateGroup* group = m_core.state.editGroup(groupId);
        GroupMembershipOptions options;
        options.gathering = settings.withOrganizers(std::move(organizers));
        m_membership.membership(*group, group->members(), options);
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), allowed);
    co_await changing;
    if (m_core.kick) m_core.kick();
}

}  // namespace ulvox
