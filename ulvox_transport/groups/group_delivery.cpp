/*
 * Drains the group packet queue towards members: flush settles the tables with a purge, works out
 * peers and passes, and flushPeer starts or joins one pump for each pair. A pump loops over scan,
 * boundedSend, send and record, choosing again from the live queue after each attempt. Whether an
 * entry may go is decided in eligible, which send asks again through the check callbacks, because
 * the group, the policy or the route can change while a transport is awaited. The queue and groups
 * live in m_core.state; this class adds m_pumps, the shared purge and the batch of pending marks.
 * Marks reach the queue through m_core.state.change, so they line up with the engine's other
 * changes.
 */
#include "ulvox_transport/groups/group_delivery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_routes.h"

namespace ulvox {
namespace {

// A missing or non-text field becomes an empty string, so an absent kind simply matches none of
// the kind names compared below.
std::string textOrEmpty(const Value& value) {
    const auto* text = value.text();
    return text == nullptr ? std::string() : *text;
}

// Whether the queue still holds this very entry under the id.
bool holds(const GroupEntry* held, const GroupEntry& entry) { return held != nullptr && *held == entry; }

}  // namespace

// A local priority name that does not parse is ignored and the body decides, as if no name were
// set. A null body gives message.
TransmissionPriority groupQueuePriority(const ValueMap& entry, const ValueMap* body) {
    if (const auto* name = entry.get("_localPriority").text()) {
        if (const auto priority = transmissionPriorityFromName(*name)) return *priority;
    }
    return body != nullptr && body->get("kind") == Value("receipt") ? TransmissionPriority::control
                                                                    : TransmissionPriority::message;
}

// Looks at the body alone, unlike GroupDelivery::liveOnly, which also depends on restricted().
// flush and pumpPeer sort entries into passes with this function, so a change of the restriction
// between the two cannot move an entry to a pass that was never started.
bool isLiveQueued(const ValueMap* body) {
    return body != nullptr && isLiveContent(*body) && body->get("noStore").isTrue();
}

// The core is held by reference and used by the running tasks, so it must outlive this object.
GroupDelivery::GroupDelivery(GroupEngineCore& core) : m_core(core) {}

GroupDelivery::~GroupDelivery() = default;

// While the core is restricted, live content counts as live-only even without noStore; send then
// takes the live path for it and eligible applies the stricter live rules.
bool GroupDelivery::liveOnly(const ValueMap& body) const {
    return isLiveContent(body) && (body.get("noStore").isTrue() || m_core.restricted());
}

bool GroupDelivery::reachableContact(const PeerProfile& peer) const { return m_core.reachableContact(peer); }

bool GroupDelivery::available(const PeerProfile& peer) const { return available(peer, reachableContact(peer)); }

// A peer that is no reachable contact still counts when its keys match a gathering peer. Without
// the gathering callback the list is empty and contact reach alone decides.
bool GroupDelivery::available(const PeerProfile& peer, bool reachablePeer) const {
    if (reachablePeer) return true;
    const auto gathering =
        m_core.inputs.gatheringGroupPeers ? m_core.inputs.gatheringGroupPeers() : std::vector<PeerProfile>{};
    return std::any_of(gathering.begin(), gathering.end(),
                       [&peer](const PeerProfile& c) { return PrivateGroup::sameKeys(c, peer); });
}

bool GroupDelivery::eligible(const GroupEntry& queued, const PeerProfile& peer) const {
    return eligible(queued, peer, reachableContact(peer));
}

// Runs through refusals first and grants at the end: a current member, the recipient named in a
// membership entry, or an invited peer. Whatever matches none of these is refused. The order
// matters, since a block or a wrong recipient must win over membership.
bool GroupDelivery::eligible(const GroupEntry& queued, const PeerProfile& peer, bool reachablePeer,
                             const std::vector<GatheringGroupPeer>* edges) const {
    const auto body = m_core.state.packetBody(queued);
    if (!body) return false;
    const ValueMap& entry = *queued;
    const GroupRecord* found = m_core.state.tables.groups.find(textOrEmpty(entry.get("group")));
    if (found == nullptr) return false;
    const PrivateGroup& group = **found;
    if (m_core.blocked(peer.id)) return false;
    // An edge stands in for contact reach here, and later lifts the mesh-only refusal; a gathering
    // proposal needs one even when the peer is a reachable contact.
    const bool edge = hasEdge(queued, peer, edges);
    if (!edge && !reachablePeer) return false;
    const std::string local = m_core.localId();
    const std::string kind = textOrEmpty(body->get("kind"));
    const std::string author = textOrEmpty(body->get("author"));
    const auto* target = body->get("target").text();
    // A member reached only by a sealed mesh send carries no post parcel and
    // no receipt of others: the mesh already floods, stores and retries each
    // towards its own target, and handing each to every such member as well
    // multiplies the mesh's frames by the members, more than a dense
    // neighbourhood of relays can hold or its links carry.
    if ((kind == "post" || kind == "receipt") && !edge && target != nullptr && *target != peer.id &&
        m_core.meshOnlyContact(peer)) {
        return false;
    }
    // Live content goes from its local author straight to its target. It is not passed on for
    // others, and it stops once the target's protection is revoked.
    if (liveOnly(*body)) {
        if (author != local || target == nullptr || *target != peer.id || m_core.protectedRevoked(*target)) {
            return false;
        }
    }
    // A proposal is tied to the current epoch, the owner as target and an author who is an
    // organizer. One queued in epoch 4 is refused once the group reaches epoch 5.
    if (kind == "gatheringAnnouncementProposal" &&
        (!edge || body->get("epoch") != Value(group.epoch()) || target == nullptr || *target != group.owner() ||
         !gatheringOrganizerOf(group, author))) {
        return false;
    }
    // The peer must be in reactionMembers, while the target need only have joined: the target may
    // be someone other than the peer. A changed epoch makes the queued reaction ineligible.
    if (kind == "reaction") {
        const auto* epoch = body->get("epoch").integer();
        if (epoch == nullptr || *epoch != group.epoch() || !groupListHas(group.reactionMembers, peer.id) ||
            target == nullptr || !groupListHas(group.joined, *target)) {
            return false;
        }
    }
    if ((kind == "pollVote" || kind == "pollClose") && !groupPollCarriage(m_core, group, *body, peer.id)) return false;
    // The local user's own leave or close skips the permitted and accepted tests, so the departure
    // can still be delivered when the group is no longer permitted or was not accepted. The block
    // tests still hold for it.
    const bool ownDeparture = (kind == "leave" || kind == "close") && author == local;
    if (!m_core.permitted(group) && !ownDeparture) return false;
    if (m_core.blocked(author) || (target != nullptr && m_core.blocked(*target))) return false;
    if (!group.accepted && !ownDeparture) return false;
    // An entry addressed to one recipient goes to no other peer, even a member. Without that field
    // the rules below decide.
    if (const auto* recipient = entry.get("recipient").text(); recipient != nullptr && *recipient != peer.id) {
        return false;
    }
    if (group.member(peer.id) != nullptr) return true;
    // Lets a membership packet reach a peer the group does not list as a member, provided the keys
    // stored with the entry match.
    if (kind == "membership") {
        if (const auto* profile = entry.get("recipientProfile").map()) {
            // A profile that cannot be read counts as no match. Letting the exception out would
            // end the pump's whole scan, as pumpPeer calls this outside its own try block.
            try {
                if (PrivateGroup::sameKeys(PeerProfile::fromJson(*profile), peer)) return true;
            } catch (const std::exception&) {
            }
        }
    }
    // Invited peers are not members yet, so they are matched by keys against the invited list; an
    // invitation withdrawn from that list is no longer delivered.
    if (kind == "invite") {
        return std::any_of(group.invited.begin(), group.invited.end(),
                           [&peer](const PeerProfile& p) { return PrivateGroup::sameKeys(p, peer); });
    }
    return false;
}

// With a list the answer comes from that snapshot; without one the routes are asked afresh. send
// uses the fresh form, since an edge may vanish while it waits.
bool GroupDelivery::hasEdge(const GroupEntry& entry, const PeerProfile& peer,
                            const std::vector<GatheringGroupPeer>* edges) const {
    if (m_core.routes == nullptr) return false;
    return edges != nullptr ? m_core.routes->hasGatheringEdge(entry, peer, *edges)
                            : m_core.routes->hasGatheringEdge(entry, peer);
}

// Reads the committed groups rather than the working tables, and refuses a group that is being
// left. Beyond that, the body must be a receipt or a post from the local user to this very peer.
bool GroupDelivery::fixedRouteApplies(const ValueMap& body, const PeerProfile& peer) const {
    const std::string groupId = textOrEmpty(body.get("group"));
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr || !(*committed)->fixedRouteKey || m_core.state.leaving.contains(groupId)) return false;
    const std::string kind = textOrEmpty(body.get("kind"));
    if (body.get("author") != Value(m_core.localId()) || body.get("target") != Value(peer.id)) return false;
    if (kind == "receipt") return true;
    if (kind != "post") return false;
    // A post whose stored message has an attachment stays off the fixed route. A message no longer
    // found does not rule the route out, whereas textTunnelKind refuses in that case.
    for (const auto& entry : (*committed)->messages) {
        if (entry->get("id") == body.get("message")) return !entry->contains("attachment");
    }
    return true;
}

std::string GroupDelivery::textTunnelKind(const ValueMap& body, const PeerProfile& peer) const {
    const std::string kind = textOrEmpty(body.get("kind"));
    const std::string local = m_core.localId();
    if (body.get("author") != Value(local) || body.get("target") != Value(peer.id)) return {};
    if (kind == "receipt") return kind;
    if (kind != "post") return {};
    const GroupRecord* group = m_core.state.tables.groups.find(textOrEmpty(body.get("group")));
    if (group == nullptr) return {};
    // The message must be found, be the local user's and carry neither an attachment nor a poll;
    // otherwise the empty result sends the parcel on to the other links.
    for (const auto& entry : (*group)->messages) {
        if (entry->get("id") == body.get("message") && entry->get("author") == Value(local)) {
            return entry->contains("attachment") || entry->contains("poll") ? std::string() : kind;
        }
    }
    return {};
}

QCoro::Task<void> GroupDelivery::flush() {
    if (m_core.state.closed()) co_return;
    // Flushes asked for while a purge still waits its turn share it: it runs
    // after every one of them was asked for. A fan-out to many members asks
    // for a flush at each receipt, and a purge of its own for each was a
    // change of the whole engine each time.
    if (!m_queuedPurge) {
        // The token tells this purge from a later one. Both resets compare it, so an older flush
        // that resumes late cannot clear the slot of a newer purge.
        const std::uint64_t token = ++m_purgeToken;
        std::function<QCoro::Task<void>()> purging = [this, token]() -> QCoro::Task<void> {
            // The slot is emptied before the purge works, so a flush asked for from here on queues
            // its own purge instead of joining one that may have passed its entries already.
            if (m_purgeToken == token) m_queuedPurge.reset();
            m_core.purge();
            co_return;
        };
        SharedResult<void> queued = SharedResult<void>::fromTask(m_core.state.change(std::move(purging)));
        // A result that is finished already is not stored, or the slot would hold a purge that
        // later flushes could no longer usefully wait for.
        if (!queued.isFinished()) m_queuedPurge = queued;
        std::exception_ptr failure;
        try {
            auto purge = queued;
            co_await purge;
        } catch (...) {
            // The failure is kept until the slot is cleared and then thrown on, so a failed purge
            // ends the flush before a pump starts.
            failure = std::current_exception();
        }
        // A purge that never ran (the engine closed) is not shared on.
        if (m_purgeToken == token) m_queuedPurge.reset();
        if (failure) std::rethrow_exception(failure);
    } else {
        // Copied out, because the purge resets the optional when it starts, while this flush is
        // still waiting on it.
        auto purge = *m_queuedPurge;
        co_await purge;
    }

    std::vector<PeerProfile> peers;
    // Peers are unique by keys, and the later profile replaces the earlier in place. Gathering
    // peers are added second, so their profile wins over the contact's.
    const auto addPeer = [this, &peers](const PeerProfile& peer) {
        if (m_core.blocked(peer.id)) return;
        for (auto& known : peers) {
            if (PrivateGroup::sameKeys(known, peer)) {
                known = peer;
                return;
            }
        }
        peers.push_back(peer);
    };
    for (const auto& peer : m_core.reachable()) addPeer(peer);
    if (m_core.inputs.gatheringGroupPeers) {
        for (const auto& peer : m_core.inputs.gatheringGroupPeers()) addPeer(peer);
    }
    // The set folds equal passes together. Two posts and one receipt without local priority or
    // live content give two passes, message and control; with the membership pass, two peers then
    // get 2 x 3 = 6 pumps.
    std::set<std::pair<int, bool>> passes;
    for (const auto& item : m_core.state.tables.queue) {
        const auto body = m_core.state.packetBody(item.second);
        // Membership kinds need no pass here, since the loop below starts the membership pass for
        // each peer regardless of what is queued.
        if (body && isMembershipKind(textOrEmpty(body->get("kind")))) continue;
        passes.emplace(transmissionPriorityRank(groupQueuePriority(*item.second, body.get())), isLiveQueued(body.get()));
    }
    // All pumps are started before the first is awaited, so a slow member does not delay the start
    // of another's pumps.
    std::vector<SharedResult<void>> running;
    for (const auto& peer : peers) {
        running.push_back(flushPeer(peer, true, TransmissionPriority::message, false));
        for (const auto& [rank, live] : passes) {
            // The cast turns the rank back into a priority, which holds only while
            // transmissionPriorityRank returns the enumerator's underlying value.
            running.push_back(flushPeer(peer, false, static_cast<TransmissionPriority>(rank), live));
        }
    }
    // Goes on waiting after a failure, so flush does not return while pumps it started or joined
    // are still running.
    std::exception_ptr first;
    for (auto& pump : running) {
        try {
            co_await pump;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void GroupDelivery::kick() {
    m_owner.start(
        [this]() -> QCoro::Task<void> {
            try {
                auto flushing = flush();
                co_await flushing;
            } catch (...) {
                // Without a warn callback the failure is dropped; nobody waits for a kicked flush.
                if (m_core.inputs.warn) m_core.inputs.warn(std::current_exception());
            }
        },
        "group flush");
}

SharedResult<void> GroupDelivery::flushPeer(const PeerProfile& peer, bool membership, TransmissionPriority priority,
                                            bool liveOnly) {
    const PassKey key{peer.id, membership, priority, liveOnly};
    // A running pump rescans the queue after each attempt, so joining it also covers entries
    // queued since it started.
    if (const auto found = m_pumps.find(key); found != m_pumps.end()) return found->second.second;
    const std::uint64_t id = ++m_nextPump;
    // Everything is captured by value: the pump may outlive the caller's peer list.
    SharedResult<void> result = m_owner.run([this, key, id, peer, membership, priority, liveOnly]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            // Yielding first lets the pump be stored in m_pumps below before it comes to its own
            // erase.
            co_await yieldToEventLoop();
            auto pumping = pumpPeer(peer, liveOnly, membership, priority);
            co_await pumping;
        } catch (...) {
            failure = std::current_exception();
        }
        const auto found = m_pumps.find(key);
        // The id keeps a pump from erasing a successor stored under the same key.
        if (found != m_pumps.end() && found->second.first == id) m_pumps.erase(found);
        if (failure) std::rethrow_exception(failure);
    });
    // A result finished at once, as when the owner refuses work, is not stored. Its erase would
    // not come, and later flushes would join a dead pump for that pass.
    if (!result.isFinished()) m_pumps.emplace(key, std::make_pair(id, result));
    return result;
}

QCoro::Task<void> GroupDelivery::pumpPeer(PeerProfile peer, bool liveOnlyPass, bool membership,
                                          TransmissionPriority priority) {
    // Holds id and signature of what this pump has tried. A parcel left unmarked is thereby not
    // picked again at once, which would loop without end. If p1 signed s1 fails, "p1:s1" is
    // skipped, but p1 signed anew as s2 is offered.
    std::set<std::string> attempted;
    while (true) {
        if (m_core.state.closed()) co_return;
        // Waits for the pending changes and starts over if another was queued meanwhile: a count
        // of 7 before and 8 after means the tables are about to change again. From a matching
        // count to the send nothing suspends, so the choice is made on settled tables.
        const std::uint64_t queued = m_core.state.changesQueued();
        const SharedResult<void> tail = m_core.state.chainTail();
        co_await tail;
        if (m_core.state.changesQueued() != queued) continue;
        // Asked once per parcel sent: the contacts' reach is read from every
        // contact's stored profile.
        const bool reachablePeer = reachableContact(peer);
        if (m_core.state.closed() || !available(peer, reachablePeer)) co_return;

        std::vector<std::pair<std::int64_t, std::string>> candidates;
        // Nothing awaits in the scan, so the edges hold for all of it.
        const std::vector<GatheringGroupPeer> edges =
            m_core.routes != nullptr ? m_core.routes->gatheringEdges() : std::vector<GatheringGroupPeer>{};
        for (const auto& [id, entry] : m_core.state.tables.queue) {
            const auto body = m_core.state.packetBody(entry);
            if (!body) continue;
            // These tests must sort entries exactly as flush did when it built the passes, or an
            // entry would belong to a pass that no pump serves.
            const bool member = isMembershipKind(textOrEmpty(body->get("kind")));
            if (member != membership) continue;
            if (!membership && (groupQueuePriority(*entry, body.get()) != priority ||
                                isLiveQueued(body.get()) != liveOnlyPass)) {
                continue;
            }
            const auto* signature = entry->get("packet").asMap().get("signature").text();
            if (signature == nullptr || attempted.contains(id + ":" + *signature)) continue;
            if (const auto* sent = entry->get("sent").map(); sent != nullptr && sent->contains(peer.id)) continue;
            if (!eligible(entry, peer, reachablePeer, &edges)) continue;
            // An entry without an order number counts as 0 and so goes ahead of those with
            // positive numbers.
            const auto* order = entry->get("_localQueueOrder").integer();
            candidates.emplace_back(order != nullptr ? *order : 0, id);
        }
        if (candidates.empty()) co_return;
        // Pairs sort by order, then by id: (3,b), (3,a), (1,z) puts z first. Just the front is
        // sent; the rest are chosen anew, since the queue can change during the send.
        std::sort(candidates.begin(), candidates.end());
        const std::string packetId = candidates.front().second;
        // Holds its own handle to the entry, because the table may replace or drop it while the
        // send is awaited.
        const GroupEntry entry = *m_core.state.tables.queue.find(packetId);
        const ValueMap packet = entry->get("packet").asMap();
        const std::string attempt = packetId + ":" + packet.get("signature").asText();
        attempted.insert(attempt);
        const auto chosenBody = m_core.state.packetBody(entry);
        // Noted before the send, since the edge may appear during it and the catch below needs to
        // know which route was tried.
        const bool overFixed = chosenBody && !hasEdge(entry, peer) && fixedRouteApplies(*chosenBody, peer);
        try {
            auto sending = boundedSend(peer, packetId, entry, membership);
            // False means the parcel went out but must stay unmarked, so that a later flush sends
            // it again.
            const bool recordIt = co_await sending;
            if (recordIt) {
                auto recording = record(peer, packetId, packet);
                co_await recording;
            }
        } catch (...) {
            // Only the attempt is lost: the entry stays queued and unmarked
            // for the peer, and the next flush offers it again. A packet
            // that failed on the fixed route goes again at once when an
            // edge to the peer appeared meanwhile.
            if (overFixed && hasEdge(entry, peer)) attempted.erase(attempt);
        }
    }
}

QCoro::Task<bool> GroupDelivery::boundedSend(PeerProfile peer, std::string packetId, GroupEntry entry,
                                             bool membership) {
    // Without timers the send has no limit, and the pump waits for as long as the transport does.
    if (m_core.inputs.timers == nullptr) {
        auto sending = send(peer, packetId, entry, membership);
        co_return co_await sending;
    }
    // Owned, so that a send given up on still ends within the engine's life;
    // what it delivers late the member answers as a duplicate.
    SharedResult<bool> sending = m_owner.run([this, peer, packetId, entry, membership]() -> QCoro::Task<bool> {
        auto inner = send(peer, packetId, entry, membership);
        co_return co_await inner;
    });
    // After the limit the result of the owned send no longer reaches pumpPeer, so a late success
    // writes no mark.
    auto bounded = withTimeout(*m_core.inputs.timers, kGroupSendLimit, sending, kGroupSendTimedOut, m_owner.token());
    co_return co_await bounded;
}

// Tries the links in a fixed order: live parcel, text tunnel, gathering edge, queued control,
// fixed route, ordinary envelope. The tunnel alone may fall through to the next; for the others
// the first that applies decides. A cancelled admission is thrown and costs the attempt in
// pumpPeer.
QCoro::Task<bool> GroupDelivery::send(const PeerProfile& peer, std::string packetId, GroupEntry entry,
                                      bool membership) {
    const auto body = m_core.state.packetBody(entry);
    if (!body) throw GroupAdmissionCancelled();
    const Bytes bytes = groupPacketBytes(entry->get("packet").asMap());
    const std::string groupId = textOrEmpty(entry->get("group"));
    const TransmissionPriority priority = groupQueuePriority(*entry, body.get());
    // A missing expiry becomes 0, which the checks against the clock treat as already past.
    const std::int64_t expires = entry->get("expires").integer() ? *entry->get("expires").integer() : 0;
    const bool edge = hasEdge(entry, peer);
    const bool fixed = !edge && fixedRouteApplies(*body, peer);

    if (liveOnly(*body)) {
        // Remembers the committed manifest, contact revision and policy generation as they are
        // now. The check compares them later, so any change to them during the send cancels the
        // attempt.
        const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
        const std::optional<std::string> manifest =
            committed != nullptr ? std::optional<std::string>((*committed)->manifest()) : std::nullopt;
        const std::int64_t revision = m_core.contactRevision(peer.id);
        const std::int64_t generation = m_core.policyGeneration();
        // Handed to the transport and also run here before and after the send. It owns copies of
        // what it compares, as the transport may call it after the tables have moved on. The edge
        // must be as it was at the start, whether present or absent.
        const auto check = [this, groupId, manifest, expires, revision, generation, peer, packetId, entry, edge] {
            if (m_core.state.closed() || m_core.nowMs() >= expires) return false;
            if (m_core.contactRevision(peer.id) != revision || m_core.policyGeneration() != generation) return false;
            const GroupRecord* live = m_core.state.tables.groups.find(groupId);
            if (!manifest || live == nullptr || (*live)->manifest() != *manifest) return false;
            if (!holds(m_core.state.committedQueueEntry(packetId), entry)) return false;
            return available(peer) && eligible(entry, peer) && hasEdge(entry, peer) == edge;
        };
        if (!check()) throw GroupAdmissionCancelled();
        if (!m_core.inputs.sendLiveGroupParcel) throw GroupAdmissionCancelled();
        auto sending = m_core.inputs.sendLiveGroupParcel(groupId, peer, bytes, expires, priority, check, edge, fixed);
        co_await sending;
        if (!check()) throw GroupAdmissionCancelled();
        // A live post is not recorded as delivered, so it stays on offer; other live kinds are
        // marked.
        co_return body->get("kind") != Value("post");
    }

    // An edge takes precedence over the tunnel, so the kind is left empty when one exists.
    const std::string tunnelKind = edge ? std::string() : textTunnelKind(*body, peer);
    bool tunnelled = false;
    if (!tunnelKind.empty() && m_core.inputs.sendGroupTunnel) {
        // Asks for the tunnel kind again, so a message that has since gained an attachment or
        // vanished no longer passes.
        const auto check = [this, packetId, entry, expires, peer, tunnelKind, body] {
            return !m_core.state.closed() && holds(m_core.state.tables.queue.find(packetId), entry) &&
                   m_core.nowMs() < expires && eligible(entry, peer) && textTunnelKind(*body, peer) == tunnelKind;
        };
        auto tunnelling = m_core.inputs.sendGroupTunnel(peer.id, bytes, priority, check);
        tunnelled = co_await tunnelling;
        // A post that went through the tunnel goes again until receipted.
        if (tunnelled && tunnelKind == "post") co_return false;
    }
    if (tunnelled) co_return true;
    if (edge) {
        // Looks at the committed queue entry, and requires the edge to be still there, both during
        // the send and once it has ended.
        const auto check = [this, packetId, entry, expires, peer] {
            return !m_core.state.closed() && m_core.nowMs() < expires &&
                   holds(m_core.state.committedQueueEntry(packetId), entry) && eligible(entry, peer) &&
                   hasEdge(entry, peer);
        };
        if (!m_core.inputs.sendGatheringParcel) throw GroupAdmissionCancelled();
        auto sending = m_core.inputs.sendGatheringParcel(groupId, peer, bytes, expires, priority, membership, check,
                                                          false);
        co_await sending;
        if (!check()) throw GroupAdmissionCancelled();
        co_return true;
    }
    // These marks sit on the queue entry, not in the signed body, and take precedence over the
    // fixed route.
    if (entry->get("reaction").isTrue() || entry->get("pollControl").isTrue()) {
        auto controlling = sendQueuedControl(peer, packetId, entry, bytes);
        co_await controlling;
        co_return true;
    }
    if (fixed) {
        if (!m_core.inputs.sendFixedGroupFallback) throw GroupAdmissionCancelled();
        auto sending = m_core.inputs.sendFixedGroupFallback(groupId, peer, bytes, priority, {}, 0);
        co_await sending;
        co_return true;
    }
    if (!m_core.inputs.sendGroupEnvelope) throw GroupAdmissionCancelled();
    auto sending = m_core.inputs.sendGroupEnvelope(peer.id, bytes, priority);
    co_await sending;
    co_return true;
}

// Takes a snapshot of manifest, policy generation and contact revision and cancels when one
// differs. A generation of 12 at the start and 13 at the end throws, so the parcel is not marked
// even though it may have been sent.
QCoro::Task<void> GroupDelivery::sendQueuedControl(const PeerProfile& peer, const std::string& packetId,
                                                   const GroupEntry& entry, const Bytes& bytes) {
    const std::string groupId = textOrEmpty(entry->get("group"));
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr) throw GroupAdmissionCancelled();
    const std::string manifest = (*committed)->manifest();
    const std::int64_t expires = entry->get("expires").integer() ? *entry->get("expires").integer() : 0;
    const std::int64_t generation = m_core.policyGeneration();
    const std::int64_t revision = m_core.contactRevision(peer.id);
    const Value packet = entry->get("packet");
    const auto check = [this, groupId, manifest, expires, generation, revision, peer, packetId, packet, entry] {
        if (m_core.state.closed() || m_core.nowMs() >= expires) return false;
        const GroupEntry* held = m_core.state.tables.queue.find(packetId);
        // Compares the packet and not the entry's handle: a mark for another member replaces the
        // entry with a copy, which must not cancel this send.
        if (held == nullptr || (*held)->get("packet") != packet) return false;
        const GroupRecord* live = m_core.state.tables.groups.find(groupId);
        if (live == nullptr || (*live)->manifest() != manifest) return false;
        if (m_core.policyGeneration() != generation || m_core.contactRevision(peer.id) != revision) return false;
        // Contact reach is required here; being at the same gathering is not enough.
        return reachableContact(peer) && eligible(entry, peer);
    };
    if (!check()) throw GroupAdmissionCancelled();
    // Poll control wins if an entry carries both marks.
    const auto& control =
        entry->get("pollControl").isTrue() ? m_core.inputs.sendPollControl : m_core.inputs.sendReactionControl;
    if (!control) throw GroupAdmissionCancelled();
    auto sending = control(peer.id, bytes, expires, check);
    co_await sending;
    if (!check()) throw GroupAdmissionCancelled();
}

QCoro::Task<void> GroupDelivery::record(const PeerProfile& peer, const std::string& packetId, const ValueMap& packet) {
    // Body and signature go along with the mark, so that recordBatch can tell whether the id still
    // stands for the packet that was sent.
    m_pendingRecords.push_back({peer.id, packetId, packet.get("body"), packet.get("signature")});
    if (m_openRecordBatch == 0) {
        const std::uint64_t batch = ++m_recordBatchId;
        m_openRecordBatch = batch;
        SharedResult<void> running = m_owner.run([this, batch] { return recordBatch(batch); }, "group records");
        // The batch may have closed itself before run returned; its handle is then not kept, as no
        // further mark may join it.
        if (m_openRecordBatch == batch) {
            if (running.isFinished()) {
                // Refused at once (the engine closing): no batch is left
                // for later marks to join.
                m_openRecordBatch = 0;
                m_pendingRecords.clear();
            } else {
                m_recordBatch = running;
            }
        }
        co_await running;
        co_return;
    }
    // The handle is set whenever a batch is open, since record does not suspend between opening
    // and storing it. It is copied because the batch resets the optional when it starts.
    const SharedResult<void> joined = *m_recordBatch;
    co_await joined;
}

QCoro::Task<void> GroupDelivery::recordBatch(std::uint64_t batch) {
    std::function<QCoro::Task<void>()> recording = [this, batch]() -> QCoro::Task<void> {
        // Closes the batch before taking the marks: while batch 5 writes, a new mark opens batch 6
        // rather than joining a list that was already emptied.
        if (m_openRecordBatch == batch) {
            m_openRecordBatch = 0;
            m_recordBatch.reset();
        }
        const std::vector<PendingRecord> records = std::exchange(m_pendingRecords, {});
        // A mark lost in a power cut sends the parcel again, which the
        // member takes as a duplicate.
        m_core.state.leaveSyncToNextCommit();
        auto& queue = m_core.state.tables.queue;
        for (const PendingRecord& record : records) {
            const GroupEntry* held = queue.find(record.packetId);
            // An entry that has left the queue meanwhile needs no mark.
            if (held == nullptr) continue;
            const auto* heldPacket = (*held)->get("packet").map();
            // The id may now hold a packet signed anew, which the member has not received; marking
            // it would keep it from being sent.
            if (heldPacket == nullptr || heldPacket->get("body") != record.body ||
                heldPacket->get("signature") != record.signature) {
                continue;
            }
            // Entries are shared and constant, so a mark replaces the entry with a changed copy,
            // and pumps holding the old one are undisturbed. The entry is looked up again for each
            // mark, so marks for A and B on one packet end as sent {A, B}.
            ValueMap copy = **held;
            ValueMap sent = copy.get("sent").isMap() ? copy.get("sent").asMap() : ValueMap{};
            sent.set(record.peer, true);
            copy.set("sent", Value(std::move(sent)));
            queue.assign(record.packetId, std::make_shared<const ValueMap>(std::move(copy)));
        }
        co_return;
    };
    try {
        // Sends that ended on the same turn of the loop as the one that
        // opened the batch (a receipted fan-out ends so) join it first.
        co_await yieldToEventLoop();
        // One change writes all the marks: three pumps that finish together cost one change, not
        // three.
        auto changing = m_core.state.change(std::move(recording));
        co_await changing;
    } catch (...) {
        // Failed before it took its marks: they fail with it, and the next
        // mark starts a batch of its own.
        if (m_openRecordBatch == batch) {
            m_openRecordBatch = 0;
            m_recordBatch.reset();
            m_pendingRecords.clear();
        }
        throw;
    }
}

QCoro::Task<void> GroupDelivery::resumeAfterSessionLoss(std::string peerId) {
    std::vector<SharedResult<void>> pumps;
    // Copies the handles first, because a finishing pump erases itself from m_pumps and would
    // invalidate an iterator held across the wait.
    for (const auto& [key, pump] : m_pumps) {
        if (std::get<0>(key) == peerId) pumps.push_back(pump.second);
    }
    std::exception_ptr first;
    for (auto& pump : pumps) {
        try {
            co_await pump;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // A failed pump ends this call without the new flush; its failure is thrown after the member's
    // other pumps have finished.
    if (first) std::rethrow_exception(first);
    if (m_core.state.closed()) co_return;
    auto flushing = flush();
    co_await flushing;
}

QCoro::Task<void> GroupDelivery::close() {
    // Pumps, flushes from kick, sends and record batches run under this owner and use this object,
    // so closing must complete before it is destroyed.
    auto closing = m_owner.close();
    co_await closing;
}

}  // namespace ulvox
