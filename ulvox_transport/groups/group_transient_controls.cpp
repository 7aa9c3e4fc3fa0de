/*
 * Sends, relays and accepts short-lived signed group controls of two kinds: talkie floor signals
 * and live video invitations. A send seals the payload for one member at a time, signs a packet
 * for that member and fans it out to the neighbours. A receiver that is not the target passes the
 * packet on with its hops raised by one, and the target opens it and hands the content to an input
 * callback. The group can change while a coroutine is suspended, so both paths carry a check that
 * compares the live state with what was captured at the start.
 */
#include "ulvox_transport/groups/group_transient_controls.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_inbound.h"
#include "ulvox_transport/groups/group_parcels.h"

namespace ulvox {
namespace {

using Check = GroupTransientControls::Check;

// Null unless the member has both a roster entry and a profile. The pointer is borrowed, so the
// caller must keep the group alive while using it.
const PeerProfile* transientRosterEntry(const PrivateGroup& group, const std::string& id) {
    return group.hasRosterEntry(id) ? group.member(id) : nullptr;
}

// Runs one neighbour send; its failure goes to warn and stops nothing else.
QCoro::Task<void> attemptNeighbourSend(std::function<QCoro::Task<void>()> start, std::function<void(std::exception_ptr)> warn) {
    try {
        // start is a by-value parameter and so lives in this coroutine's frame. That is needed
        // because the coroutine it returns reads the lambda's captures from the lambda object,
        // which must outlast the co_await.
        auto sending = start();
        co_await sending;
    } catch (...) {
        if (warn) warn(std::current_exception());
    }
}

}  // namespace

// For a floor signal, group "g1", epoch 4 and control "c9" this gives
// "ulvox/group/talkie/v1:g1:4:c9". The sender seals with this text and the target rebuilds it from
// the packet's fields to open the payload, so a change to its form must reach both sides at once.
std::string groupTransientContext(bool liveVideo, std::string_view groupId, std::int64_t epoch,
                                  std::string_view controlId) {
    return std::string("ulvox/group/") + (liveVideo ? "live-video-invitation" : "talkie") + "/v1:" +
           std::string(groupId) + ":" + std::to_string(epoch) + ":" + std::string(controlId);
}

std::function<bool()> captureGroupControlAdmission(const GroupEngineCore& core, const PeerProfile& sender,
                                                   const ValueMap& body) {
    const auto* groupId = body.get("group").text();
    const auto* author = body.get("author").text();
    const auto* target = body.get("target").text();
    // Capture reads the committed groups, while the returned check reads the live table, so a
    // group that is only in an uncommitted change admits nothing.
    const GroupRecord* found = groupId != nullptr ? core.state.committedGroups().find(*groupId) : nullptr;
    if (found == nullptr || body.get("epoch") != Value((*found)->epoch()) || author == nullptr || target == nullptr ||
        !groupListHas((*found)->joined, *author) || !groupListHas((*found)->joined, sender.id) ||
        !groupListHas((*found)->joined, *target)) {
        // A refused capture still returns a callable, so the caller can run the check without
        // testing it for emptiness.
        return [] { return false; };
    }
    const std::string id = *groupId;
    const std::string manifest = (*found)->manifest();
    const std::string local = core.localId();
    const std::int64_t generation = core.policyGeneration();
    std::vector<std::pair<std::string, std::int64_t>> people;
    // One person may fill several roles. When the author is also the sender, the three roles leave
    // two entries here.
    for (const std::string* person : {author, &sender.id, target}) {
        const bool known = std::any_of(people.begin(), people.end(), [&](const auto& p) { return p.first == *person; });
        if (!known) people.emplace_back(*person, core.contactRevision(*person));
    }
    // The core is held by reference and must outlive the returned check; the rest is copied,
    // because the pointers above lead into the caller's body and the groups table.
    return [&core, id, manifest, local, generation, people] {
        const GroupRecord* live = core.state.tables.groups.find(id);
        if (live == nullptr || core.state.closed() || core.localId() != local || (*live)->manifest() != manifest ||
            !(*live)->accepted || !core.permitted(**live) || core.policyGeneration() != generation) {
            return false;
        }
        return std::all_of(people.begin(), people.end(), [&core](const auto& person) {
            return !core.blocked(person.first) && core.contactRevision(person.first) == person.second;
        });
    };
}

GroupTransientControls::GroupTransientControls(GroupEngineCore& core) : m_core(core) {}

// The checks made below hold weak pointers to this flag and test only whether it has expired,
// which they do before they use the object.
GroupTransientControls::~GroupTransientControls() { *m_alive = false; }

bool GroupTransientControls::usable(const PrivateGroup& group) const {
    return group.accepted && m_core.permitted(group) && !m_core.state.quarantinedGroups.contains(group.id());
}

QCoro::Task<void> GroupTransientControls::sendTalkieFloor(std::string groupId, TalkieFloorSignal signal,
                                                          Check current) {
    // sendControl calls the producer once for each target, possibly after a suspension, so the
    // lambda owns a copy of the signal.
    Producer payload = [signal] { return BinaryCodec::encodeMap(signal.toJson()); };
    auto sending = sendControl(std::move(groupId), false, std::move(payload), std::move(current), {});
    co_await sending;
}

QCoro::Task<void> GroupTransientControls::sendLiveVideoInvitation(std::string groupId,
                                                                  GroupLiveVideoInvitation invitation, Check current,
                                                                  Include include) {
    Producer payload = [invitation] { return invitation.toWire(); };
    auto sending = sendControl(std::move(groupId), true, std::move(payload), std::move(current), std::move(include));
    co_await sending;
}

// Ends without an error when the group is unknown or unusable, or when the local member doesn't
// qualify; the caller can't tell from the result that nothing was sent.
QCoro::Task<void> GroupTransientControls::sendControl(std::string groupId, bool liveVideo, Producer payload,
                                                      Check current, Include include) {
    GroupEngineCore& core = m_core;
    const GroupRecord* found = core.state.tables.groups.find(groupId);
    const PeerProfile local = core.localProfile();
    if (found == nullptr || (current && !current()) || !usable(**found)) co_return;
    // This copy keeps the captured group alive across suspensions, while found points into a table
    // that may change in the meantime.
    const GroupRecord record = *found;
    const PeerProfile* localEntry = transientRosterEntry(*record, local.id);
    // Receivers verify the author with the identity in the roster entry, so a local profile whose
    // keys differ from that entry would only produce packets they drop.
    if (localEntry == nullptr || !groupListHas(record->joined, local.id) || !PrivateGroup::sameKeys(*localEntry, local)) {
        co_return;
    }
    const std::int64_t generation = core.policyGeneration();
    std::vector<std::pair<std::string, std::int64_t>> revisions;
    // Revisions are taken for the whole roster and not just for the members addressed, so a
    // changed revision of any roster member stops the rest of the send.
    for (const PeerProfile* member : groupRosterMembers(*record)) {
        revisions.emplace_back(member->id, core.contactRevision(member->id));
    }
    const std::weak_ptr<bool> alive = m_alive;
    const Check valid = [this, alive, current, record, groupId, local, generation, revisions] {
        if (alive.expired() || m_core.state.closed() || (current && !current())) return false;
        const GroupRecord* live = m_core.state.tables.groups.find(groupId);
        if (live == nullptr || (*live)->manifest() != record->manifest() || !usable(**live)) return false;
        if (m_core.localId() != local.id || m_core.policyGeneration() != generation) return false;
        return std::all_of(revisions.begin(), revisions.end(),
                           [this](const auto& item) { return m_core.contactRevision(item.first) == item.second; });
    };
    std::vector<PeerProfile> addressed;
    for (const PeerProfile* member : groupRosterMembers(*record)) {
        if (member->id != local.id && groupListHas(record->joined, member->id) && !core.blocked(member->id)) {
            addressed.push_back(*member);
        }
    }
    for (const PeerProfile& member : addressed) {
        // A failed check ends the whole send, whereas a refusal by include skips just this member.
        if (!valid()) co_return;
        if (include && !include(member.id)) continue;
        if (!member.identity) continue;
        // Each target needs its own id. Receivers drop an id they have seen, so with a shared one
        // a neighbour that relayed the first member's packet would discard the packets for all the
        // others.
        const std::string controlId = newToken();
        const Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, payload());
        const ValueMap sealed = SealedPayload::sealGroupMedia(
            *member.identity, frame, groupTransientContext(liveVideo, groupId, record->epoch(), controlId));
        const std::string memberId = member.id;
        const Check targetCurrent = [valid, include, memberId] { return valid() && (!include || include(memberId)); };
        // A live video send asks include again after sealing and once more after signing. A floor
        // signal is sent with an empty include, so for it targetCurrent is the same as valid.
        if (liveVideo && !targetCurrent()) continue;
        ValueMap body;
        body.append("kind", liveVideo ? "groupLiveVideo" : "talkieFloor");
        body.append("group", groupId);
        body.append("epoch", record->epoch());
        body.append("id", controlId);
        body.append("author", local.id);
        body.append("target", member.id);
        body.append("sealed", Value(sealed));
        // The limit is part of the signed body, while the hops count is appended to the packet
        // after signing. A relay can therefore raise hops without breaking the author's signature,
        // but can't alter the limit.
        body.append("hopLimit", kHopLimit);
        ValueMap packet = signGroupPacket(core, std::move(body), kLifetimeMs);
        packet.append("hops", 0);
        if (!valid()) co_return;
        if (liveVideo && include && !include(member.id)) continue;
        // One target's fan-out finishes before the next target is begun, so a slow neighbour
        // delays the members after it.
        auto spreading = fanOut(record, groupPacketBytes(packet), targetCurrent, liveVideo, std::nullopt);
        co_await spreading;
    }
}

QCoro::Task<void> GroupTransientControls::fanOut(std::shared_ptr<const PrivateGroup> group, Bytes bytes,
                                                 Check current, bool liveVideo, std::optional<std::string> except) {
    GroupEngineCore& core = m_core;
    // A neighbour need not be the packet's target: any joined, unblocked roster member may receive
    // it and relay it. The exception is the neighbour that delivered the packet, which keeps it
    // from going straight back.
    const auto mayReceive = [&core, &group, &except](const std::string& id) {
        return (!except || id != *except) && groupListHas(group->joined, id) && group->hasRosterEntry(id) &&
               !core.blocked(id);
    };
    std::vector<PeerProfile> direct;
    for (const PeerProfile& contact : core.reachable()) {
        if (!mayReceive(contact.id)) continue;
        const bool seen = std::any_of(direct.begin(), direct.end(), [&](const PeerProfile& p) { return p.id == contact.id; });
        if (!seen) direct.push_back(contact);
    }
    std::vector<PeerProfile> edges;
    // Gathering edges carry only live video invitations. Fixed edges are left out, and a peer
    // already reached directly is not added again, so each neighbour gets one copy. An edge must
    // also hold the keys of its roster entry.
    if (liveVideo && core.inputs.gatheringGroupEdges) {
        for (const GatheringGroupPeer& edge : core.inputs.gatheringGroupEdges()) {
            if (edge.fixed || edge.group != group->id() || !mayReceive(edge.peer.id)) continue;
            const bool known = std::any_of(direct.begin(), direct.end(),
                                           [&](const PeerProfile& p) { return p.id == edge.peer.id; }) ||
                               std::any_of(edges.begin(), edges.end(),
                                           [&](const PeerProfile& p) { return p.id == edge.peer.id; });
            const PeerProfile* entry = transientRosterEntry(*group, edge.peer.id);
            if (!known && entry != nullptr && PrivateGroup::sameKeys(*entry, edge.peer)) edges.push_back(edge.peer);
        }
    }
    std::vector<QCoro::Task<void>> sends;
    PrivateGroupEngineInputs& inputs = core.inputs;
    const std::string groupId = group->id();
    for (const PeerProfile& neighbour : direct) {
        std::function<QCoro::Task<void>()> start = [&inputs, neighbour, bytes, current]() -> QCoro::Task<void> {
            // The check runs again at the moment of sending, since the group may have changed
            // after the packet was built.
            if (!current() || !inputs.sendTransient) co_return;
            auto sending = inputs.sendTransient(neighbour.id, bytes, current);
            co_await sending;
        };
        // A QCoro task starts running when it is created, so each send goes as far as its first
        // suspension here and the sends overlap.
        sends.push_back(attemptNeighbourSend(std::move(start), inputs.warn));
    }
    for (const PeerProfile& edge : edges) {
        std::function<QCoro::Task<void>()> start = [&inputs, groupId, edge, bytes, current]() -> QCoro::Task<void> {
            if (!current() || !inputs.sendGatheringVideoInvitation) co_return;
            auto sending = inputs.sendGatheringVideoInvitation(groupId, edge, bytes, current);
            co_await sending;
        };
        sends.push_back(attemptNeighbourSend(std::move(start), inputs.warn));
    }
    // This only waits for sends already under way. attemptNeighbourSend catches what a send
    // throws, so one failure doesn't cut short the wait for the others.
    for (auto& send : sends) co_await send;
}

// Drops a packet silently at the first test it fails. Field and roster tests come first, then the
// ledger's limits, and only then the signature, so repeated or excess packets don't cost a
// verification.
QCoro::Task<void> GroupTransientControls::receive(PeerProfile deliverer, ValueMap packet, ValueMap body,
                                                  Check ingress) {
    GroupEngineCore& core = m_core;
    const bool liveVideo = body.get("kind") == Value("groupLiveVideo");
    const auto* groupId = body.get("group").text();
    const auto* author = body.get("author").text();
    const auto* id = body.get("id").text();
    const auto* target = body.get("target").text();
    const auto* signature = packet.get("signature").text();
    const auto* bodyText = packet.get("body").text();
    const auto* hops = packet.get("hops").integer();
    if (groupId == nullptr || author == nullptr || id == nullptr || id->empty() || id->size() > kMaxIdLength ||
        target == nullptr || signature == nullptr || bodyText == nullptr || hops == nullptr || *hops < 0 ||
        *hops >= kHopLimit || body.get("hopLimit") != Value(kHopLimit)) {
        co_return;
    }
    const GroupRecord* found = core.state.tables.groups.find(*groupId);
    // Epoch and lifetime must match exactly, so a packet signed for an earlier epoch is dropped
    // even when its author is still a member.
    if (found == nullptr || !usable(**found) || body.get("epoch") != Value((*found)->epoch()) ||
        body.get("lifetimeMs") != Value(kLifetimeMs)) {
        co_return;
    }
    const GroupRecord record = *found;
    for (const std::string* person : {author, target, static_cast<const std::string*>(&deliverer.id)}) {
        if (!groupListHas(record->joined, *person) || core.blocked(*person) || transientRosterEntry(*record, *person) == nullptr) {
            co_return;
        }
    }
    // The loop above proved that this entry exists, which is why it is dereferenced without a null
    // test.
    const PeerProfile* delivererEntry = transientRosterEntry(*record, deliverer.id);
    if (!PrivateGroup::sameKeys(*delivererEntry, deliverer)) co_return;
    const std::string group = *groupId;
    const std::string authorId = *author;
    const std::string targetId = *target;
    const std::string controlId = *id;
    const std::int64_t generation = core.policyGeneration();
    const std::vector<std::pair<std::string, std::int64_t>> revisions{
        {authorId, core.contactRevision(authorId)},
        {targetId, core.contactRevision(targetId)},
        {deliverer.id, core.contactRevision(deliverer.id)}};
    std::optional<GroupTalkieBinding> binding;
    if (liveVideo) {
        // Only live video takes a binding. It makes the check below stricter: once the roster or
        // one of these members has failed, undoing the change doesn't revive the packet.
        binding = captureTalkieBinding(group);
        if (!binding) co_return;
    }

    Ledger& book = ledger(liveVideo);
    const std::int64_t now = core.nowMs();
    std::erase_if(book.seen, [now](const auto& item) { return item.second <= now; });
    // A full ledger refuses new ids instead of evicting old ones, so an id is not forgotten before
    // its time is up and a late repeat is still recognised.
    if (book.seen.contains(controlId) || book.seen.size() >= kMaxSeen) co_return;
    // Times older than the window are dropped from the front, where the oldest stand. A neighbour
    // left without times is erased so that it no longer counts towards kMaxNeighbours.
    for (auto neighbour = book.neighbours.begin(); neighbour != book.neighbours.end();) {
        auto& times = neighbour->second;
        while (!times.empty() && now - times.front() >= kNeighbourWindowMs) times.pop_front();
        neighbour = times.empty() ? book.neighbours.erase(neighbour) : std::next(neighbour);
    }
    // Must come before the operator[] below, which would create the entry and take the map past
    // its limit.
    if (!book.neighbours.contains(deliverer.id) && book.neighbours.size() >= kMaxNeighbours) co_return;
    auto& times = book.neighbours[deliverer.id];
    if (times.size() >= kMaxNeighbourTimes) co_return;
    // The slot is used before the signature is verified, so packets that fail verification count
    // against their deliverer too. The id is recorded only after verification, so a badly signed
    // packet can't block a genuine one with the same id.
    times.push_back(now);

    const PeerProfile authorEntry = *transientRosterEntry(*record, authorId);
    if (!authorEntry.identity || !MeshIdentity::verify(*bodyText, *signature, *authorEntry.identity)) co_return;

    const std::weak_ptr<bool> alive = m_alive;
    // Handed on to fanOut and to the invitation's receiver, so it may run long after this point;
    // it copies what it compares and tests alive before touching this.
    const Check check = [this, alive, ingress, binding, record, group, authorId, targetId, delivererId = deliverer.id,
                         generation, revisions] {
        if (alive.expired() || m_core.state.closed() || (ingress && !ingress())) return false;
        if (binding && (!binding->current() || !binding->memberCurrent(authorId) || !binding->memberCurrent(targetId))) {
            return false;
        }
        const GroupRecord* live = m_core.state.tables.groups.find(group);
        if (live == nullptr || (*live)->manifest() != record->manifest() || !usable(**live)) return false;
        for (const std::string* person : {&authorId, &targetId, &delivererId}) {
            if (m_core.blocked(*person)) return false;
        }
        if (m_core.policyGeneration() != generation) return false;
        return std::all_of(revisions.begin(), revisions.end(),
                           [this](const auto& item) { return m_core.contactRevision(item.first) == item.second; });
    };
    if (!check()) co_return;
    // The check has just run the caller's ingress, so the ledger is tested again directly before
    // the insertion.
    if (book.seen.contains(controlId) || book.seen.size() >= kMaxSeen) co_return;
    // Recorded before the packet is opened or forwarded: a second copy that arrives from another
    // neighbour while the fan-out is suspended is then dropped.
    book.seen.emplace(controlId, core.nowMs() + kLifetimeMs);

    // The target consumes the packet and never relays it.
    if (targetId == core.localId()) {
        if (!core.inputs.identity) co_return;
        const Bytes plain =
            SealedPayload::openGroupMedia(*core.inputs.identity, groupBodyMap(body, "sealed"),
                                          groupTransientContext(liveVideo, group, record->epoch(), controlId));
        const ParsedFrame frame = BinaryCodec::parse(plain);
        if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame) || !check()) co_return;
        if (liveVideo) {
            GroupLiveVideoInvitation invitation = GroupLiveVideoInvitation::parse(frame.payload);
            if (check() && core.inputs.receiveGroupLiveVideoInvitation) {
                // The check goes along with the invitation, so the receiver can ask later whether
                // it still stands.
                core.inputs.receiveGroupLiveVideoInvitation(group, authorEntry, std::move(invitation), check);
            }
            co_return;
        }
        const auto signal = TalkieFloorSignal::parse(Value(BinaryCodec::decodeMap(frame.payload)));
        if (signal && core.inputs.observeTalkieFloor) core.inputs.observeTalkieFloor(group, authorEntry, signal->toJson());
        co_return;
    }
    // A receiver refuses hops at or above the limit, so such a copy would be wasted. If the limit
    // were 4, a packet arriving with hops 2 would leave with 3, and one arriving with 3 would stop
    // here.
    if (*hops + 1 >= kHopLimit) co_return;
    ValueMap forwarded = packet;
    forwarded.set("hops", *hops + 1);
    auto spreading = fanOut(record, groupPacketBytes(forwarded), check, liveVideo, deliverer.id);
    co_await spreading;
}

std::optional<GroupTalkieBinding> GroupTransientControls::captureTalkieBinding(const std::string& groupId) const {
    const GroupEngineCore& core = m_core;
    const GroupRecord* found = core.state.tables.groups.find(groupId);
    if (core.state.closed() || found == nullptr || (*found)->declined || !usable(**found)) return std::nullopt;
    // Shared by the three functions of a binding and by every copy of it, so a failure seen
    // through one counts for all. Nothing removes an id from revoked or resets retired.
    struct State {
        PeerProfile local;
        GroupRecord record;
        std::vector<std::string> joined;
        std::int64_t generation = 0;
        std::map<std::string, PeerProfile> eligible;
        std::map<std::string, std::int64_t> revisions;
        std::set<std::string> revoked;
        bool retired = false;
    };
    auto state = std::make_shared<State>();
    state->local = core.localProfile();
    state->record = *found;
    state->joined = (*found)->joined;
    state->generation = core.policyGeneration();
    for (const PeerProfile* member : groupRosterMembers(**found)) {
        // A member who is blocked or not joined at this moment is never eligible for this binding,
        // whatever changes later.
        if (groupListHas((*found)->joined, member->id) && !core.blocked(member->id)) {
            state->eligible.emplace(member->id, *member);
        }
    }
    const std::string owner = (*found)->owner();
    const auto localEntry = state->eligible.find(state->local.id);
    if (!state->eligible.contains(owner) || localEntry == state->eligible.end() ||
        !PrivateGroup::sameKeys(localEntry->second, state->local)) {
        return std::nullopt;
    }
    for (const auto& [id, member] : state->eligible) state->revisions.emplace(id, core.contactRevision(id));
    const std::weak_ptr<bool> alive = m_alive;
    // Asking has a lasting effect: an id that fails once is put in revoked and refused from then
    // on, including an id that was never eligible.
    const auto stands = [&core, state](const PrivateGroup& live, const std::string& id) {
        if (state->revoked.contains(id)) return false;
        const auto revision = state->revisions.find(id);
        const bool ok = state->eligible.contains(id) && groupListHas(live.joined, id) && !core.blocked(id) &&
                        revision != state->revisions.end() && core.contactRevision(id) == revision->second;
        if (!ok) state->revoked.insert(id);
        return ok;
    };
    const auto currentNow = [&core, state, alive, groupId, owner, stands]() -> const PrivateGroup* {
        if (state->retired) return nullptr;
        const auto holds = [&]() -> const PrivateGroup* {
            // alive is tested first because core is only a reference, to be read while the
            // controls object still exists.
            if (alive.expired() || core.state.closed()) return nullptr;
            const GroupRecord* live = core.state.tables.groups.find(groupId);
            if (live == nullptr) return nullptr;
            const PrivateGroup& group = **live;
            // The joined list is compared as a whole, so even a new member joining retires the
            // binding.
            if (group.incarnation() != state->record->incarnation() || group.manifest() != state->record->manifest() ||
                group.signature() != state->record->signature() || group.joined != state->joined ||
                !group.accepted || group.declined || core.state.quarantinedGroups.contains(groupId) ||
                !core.permitted(group) || core.policyGeneration() != state->generation) {
                return nullptr;
            }
            const PeerProfile local = core.localProfile();
            const auto entry = state->eligible.find(local.id);
            if (local.id != state->local.id || entry == state->eligible.end() ||
                !PrivateGroup::sameKeys(entry->second, local)) {
                return nullptr;
            }
            // The owner and the local member carry the binding, and the failure of either retires
            // it. Any other member's failure revokes that member alone.
            if (!stands(group, owner) || !stands(group, state->local.id)) return nullptr;
            return &group;
        };
        const PrivateGroup* group = holds();
        if (group == nullptr) state->retired = true;
        return group;
    };
    GroupTalkieBinding binding;
    binding.groupId = groupId;
    binding.rosterDigest = hexEncode(crypto::sha256(toBytes((*found)->manifest())));
    binding.epoch = (*found)->epoch();
    binding.current = [currentNow] { return currentNow() != nullptr; };
    binding.memberCurrent = [currentNow, stands](const std::string& memberId) {
        // The group pointer is borrowed from the live table and is used at once; it must not be
        // kept beyond this call.
        const PrivateGroup* group = currentNow();
        return group != nullptr && stands(*group, memberId);
    };
    binding.allows = [currentNow, stands, state](const PeerProfile& profile) {
        const PrivateGroup* group = currentNow();
        if (group == nullptr || !stands(*group, profile.id)) return false;
        const auto entry = state->eligible.find(profile.id);
        // Keys are compared with the entry captured at the start. A mismatch refuses this profile
        // but doesn't revoke the member.
        return entry != state->eligible.end() && PrivateGroup::sameKeys(entry->second, profile);
    };
    // The first run goes through the full set of conditions, so a binding that wouldn't stand now
    // is never handed out.
    if (!binding.current()) return std::nullopt;
    return binding;
}

}  // namespace ulvox
