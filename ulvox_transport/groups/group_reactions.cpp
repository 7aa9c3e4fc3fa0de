/*
 * Handles private reactions to group messages: making one, taking in or passing on a received one,
 * and answering what may be reacted to and what is shown. A reaction is sealed separately for each
 * joined member and saved inside the message entry under its author's id, with a revision that
 * decides which one wins. Sending and receiving share the same target check, seal context and save
 * step, so both sides must change together. The queries read committed state, while the writing is
 * done on the engine's editable records within a change.
 */
#include "ulvox_transport/groups/group_reactions.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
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

// Received reactions must state a lifetime from 1 up to this many milliseconds, which is 24 hours.
constexpr std::int64_t kMaxReactionLifetimeMs = 86'400'000;

// A missing content type counts as text, and a key that is present but null counts as missing.
bool reactablePlainText(const ValueMap& entry) {
    const auto present = [&entry](const char* key) { return entry.contains(key) && !entry.get(key).isNull(); };
    const Value& type = entry.get("contentType");
    return (type.isNull() || type == Value("text")) && !present("attachment") && !entry.get("sos").isTrue() &&
           !entry.get("safety").isTrue() && !present("sosUpdate") && !present("arrival") && !present("location");
}

// One joined member who is blocked or not in the list closes reactions for the whole group. With A
// (local), B and C joined and just B listed, C is missing and the answer is no. A group with
// nobody else joined also gives no.
bool othersAnnounced(const GroupEngineCore& core, const PrivateGroup& group, const std::vector<std::string>& members) {
    const std::string local = core.localId();
    std::size_t others = 0;
    for (const auto& member : group.joined) {
        if (member == local) continue;
        ++others;
        if (!groupListHas(members, member) || core.blocked(member)) return false;
    }
    return others > 0;
}

}  // namespace

// Sender and receiver each build this string, and the seal opens only if both are identical. For
// group G, epoch 3, packet P and target M it is "ulvox/group/reaction/v1:G:3:P:M", so a sealed
// reaction cannot be moved to another epoch, packet or member.
std::string groupReactionContext(std::string_view groupId, std::int64_t epoch, std::string_view packetId,
                                 std::string_view target) {
    return "ulvox/group/reaction/v1:" + std::string(groupId) + ":" + std::to_string(epoch) + ":" +
           std::string(packetId) + ":" + std::string(target);
}

// The first entry with this id decides. It is refused when its expiry is missing or reached, when
// its author is missing or blocked, or when it is not plain text. Callers may therefore read the
// expiry of a returned entry without checking it again.
GroupEntry groupReactionTarget(const GroupEngineCore& core, const PrivateGroup& group, const std::string& messageId) {
    if (!isMessageIdForm(messageId)) return nullptr;
    for (const auto& entry : group.messages) {
        if (entry->get("id") != Value(messageId)) continue;
        const auto* expires = entry->get("expires").integer();
        const auto* author = entry->get("author").text();
        if (expires == nullptr || core.nowMs() >= *expires || author == nullptr || core.blocked(*author)) return nullptr;
        return reactablePlainText(*entry) ? entry : nullptr;
    }
    return nullptr;
}

bool groupReactionsAvailable(const GroupEngineCore& core, const PrivateGroup& group) {
    // A closed state or a quarantined group stops reactions even when all members could take them.
    if (core.state.closed() || !group.accepted || !core.permitted(group) ||
        !groupListHas(group.joined, core.localId()) || core.state.quarantinedGroups.contains(group.id())) {
        return false;
    }
    return othersAnnounced(core, group, group.reactionMembers);
}

// Keeps one reaction per member, and the higher revision wins. With revision 4 held, another 4 or
// a late 3 is dropped, while 5 replaces it, so duplicates and parcels out of order do no harm. A
// held value that cannot be read is overwritten.
void saveGroupReaction(GroupEngineCore& core, PrivateGroup& group, const GroupEntry& entry,
                       const std::string& memberId, const PrivateReaction& reaction) {
    ValueMap reactions = entry->get("reactions").isMap() ? entry->get("reactions").asMap() : ValueMap{};
    if (const Value* held = reactions.find(std::string_view(memberId))) {
        const auto previous = PrivateReaction::parse(*held);
        if (previous && previous->revision >= reaction.revision) return;
    }
    reactions.set(memberId, reaction.toWire());
    // Entries are shared and constant, so the updated map goes in through editMessage and not
    // through the entry passed in.
    core.state.editMessage(group, entry).set("reactions", Value(std::move(reactions)));
}

// Deals with a reaction parcel for this device or for another member. The deadline is set only
// once a target message is found, and stays as it was on each other way out.
void receiveGroupReaction(GroupEngineCore& core, PrivateGroup& group, const GroupInbound& packet,
                          const std::function<bool()>& admission, std::optional<std::int64_t>& deadline) {
    const ValueMap& body = packet.body;
    const auto* target = body.get("target").text();
    const auto* lifetime = body.get("lifetimeMs").integer();
    // The author and the sender are checked separately, because a member may pass on a reaction
    // that another one made.
    if (target == nullptr || !groupListHas(group.joined, packet.author) ||
        !groupListHas(group.joined, packet.sender.id) || !groupListHas(group.joined, *target) ||
        lifetime == nullptr || *lifetime < 1 || *lifetime > kMaxReactionLifetimeMs) {
        throw FormatError("Invalid group reaction");
    }
    // A parcel for someone else is queued on with its body text and signature exactly as received,
    // since rewriting the body would break the signature. It is sealed to its target, so no
    // attempt is made to open it here.
    if (*target != core.localId()) {
        ValueMap received;
        received.append("body", packet.bodyText);
        received.append("signature", packet.signature);
        GroupEnqueueOptions options;
        options.priority = TransmissionPriority::control;
        enqueueGroupPacket(core, received, packet.groupId, options);
        return;
    }
    if (!core.inputs.identity) throw StateError("Group identity unavailable");
    std::optional<PrivateReaction> reaction;
    // A seal that does not open and content that does not parse both leave the reaction empty and
    // end in the same FormatError.
    try {
        const std::string opened =
            SealedPayload::open(*core.inputs.identity, groupBodyMap(body, "sealed"),
                                groupReactionContext(packet.groupId, group.epoch(), packet.packetId, *target));
        reaction = PrivateReaction::parse(parseJson(opened));
    } catch (const Error&) {
    }
    if (!reaction) throw FormatError("Invalid reaction body");
    // Asked after the opening and before any message is touched.
    if (!admission()) throw GroupAdmissionCancelled();
    const GroupEntry entry = groupReactionTarget(core, group, reaction->message);
    // A message that is gone, expired or not open to reactions is no error; the parcel is simply
    // taken without effect.
    if (!entry) return;
    deadline = entry->get("expires").asInteger();
    // Credited to the signed body's author, not to the member who delivered the parcel.
    saveGroupReaction(core, group, entry, packet.author, *reaction);
}

// While a change is under way and has made the live group differ from the committed one, the
// answer is no for the moment; react() waits in that case instead of giving up.
bool GroupReactions::canReact(const std::string& groupId) const {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    const GroupRecord* live = m_core.state.tables.groups.find(groupId);
    // Between changes the live records are the committed ones (a change
    // that wrote nothing keeps its copy, equal to what the store holds).
    return committed != nullptr && live != nullptr && (*committed == *live || !m_core.state.inChange()) &&
           groupReactionsAvailable(m_core, **committed);
}

bool GroupReactions::canReactTo(const std::string& groupId, const std::string& messageId) const {
    if (!canReact(groupId)) return false;
    // The committed group can be dereferenced without a test because canReact has just found it.
    return groupReactionTarget(m_core, **m_core.state.committedGroups().find(groupId), messageId) != nullptr;
}

// Leaves out members who are blocked or no longer joined, even if the entry still holds their
// reactions. A withdrawn reaction has a revision but no choice, so it is left out too.
std::map<std::string, PrivateReactionChoice> GroupReactions::reactionsFor(const std::string& groupId,
                                                                          const std::string& messageId) const {
    std::map<std::string, PrivateReactionChoice> out;
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr || !(*committed)->accepted || !m_core.permitted(**committed)) return out;
    const GroupEntry entry = groupReactionTarget(m_core, **committed, messageId);
    const ValueMap* reactions = entry ? entry->get("reactions").map() : nullptr;
    if (reactions == nullptr) return out;
    for (const auto& member : (*committed)->joined) {
        if (m_core.blocked(member)) continue;
        const Value* held = reactions->find(std::string_view(member));
        const auto reaction = held != nullptr ? PrivateReaction::parse(*held) : std::nullopt;
        if (reaction && reaction->choice) out.emplace(member, *reaction->choice);
    }
    return out;
}

// One unexpired parcel that nobody has taken is enough: of two parcels with one taken, the answer
// is still yes. Reactions passed on for others carry no reference and do not count.
bool GroupReactions::reactionPending(const std::string& groupId, const std::string& messageId) const {
    const std::int64_t now = m_core.nowMs();
    for (const auto& [id, entry] : m_core.state.tables.queue) {
        // Reads the committed form of the entry, so a parcel queued by a change that is still
        // running is not counted yet.
        const GroupEntry* committed = m_core.state.committedQueueEntry(id);
        if (committed == nullptr) continue;
        const ValueMap& queued = **committed;
        if (queued.get("group") != Value(groupId) || queued.get("reactionReference") != Value(messageId)) continue;
        const auto* expires = queued.get("expires").integer();
        if (expires == nullptr || *expires <= now) continue;
        bool taken = false;
        if (const auto* sent = queued.get("sent").map()) {
            for (const auto& item : *sent) taken = taken || item.second.isTrue();
        }
        if (!taken) return true;
    }
    return false;
}

namespace {

// Run on the engine's chain, between two changes: notes the committed group
// when it takes the reaction there.
QCoro::Task<void> noteReactableGroup(const GroupReactions* reactions, const GroupEngineCore* core,
                                     std::string groupId, std::int64_t expectedEpoch,
                                     std::shared_ptr<std::optional<GroupRecord>> admitted) {
    const GroupRecord* found = core->state.committedGroups().find(groupId);
    // The epoch is compared again because the change that was waited for may have altered the
    // group.
    if (found != nullptr && (*found)->epoch() == expectedEpoch && reactions->canReact(groupId)) *admitted = *found;
    co_return;
}

}  // namespace

// Succeeds only if the group, the contacts and the policy stay as they were from admission to
// commit; otherwise it throws GroupAdmissionCancelled. An empty choice withdraws the reaction and
// is sent like any other.
QCoro::Task<void> GroupReactions::react(std::string groupId, std::string messageId,
                                        std::optional<PrivateReactionChoice> choice, Check current,
                                        std::int64_t expectedEpoch) {
    GroupEngineCore& core = m_core;
    const GroupRecord* found = core.state.committedGroups().find(groupId);
    // A caller that looked at an older epoch is turned away at once, before any waiting.
    if (found == nullptr || (*found)->epoch() != expectedEpoch) throw GroupAdmissionCancelled();
    auto admitted = std::make_shared<std::optional<GroupRecord>>();
    if (canReact(groupId)) {
        *admitted = *found;
    } else if (core.state.inChange()) {
        // Another change of the engine (a read mark, a received parcel) is
        // under way: the tap waits for the chain to reach it rather than
        // failing as if the members were out of reach.
        const GroupReactions* self = this;
        const GroupEngineCore* engine = &core;
        // The lambda just starts a free coroutine that takes its arguments by value, so the
        // running step does not depend on the lambda's captures.
        auto waiting = core.state.exclusive([self, engine, groupId, expectedEpoch, admitted] {
            return noteReactableGroup(self, engine, groupId, expectedEpoch, admitted);
        });
        co_await waiting;
    }
    // Reached empty when reactions are unavailable with no change running, or when they still are
    // after the wait.
    if (!*admitted) throw GroupAdmissionCancelled();
    const GroupRecord committed = **admitted;
    const std::string author = core.localId();
    // Snapshots of the policy generation and of every joined member's contact revision, so that
    // blocking someone or editing a contact in the meantime can be noticed.
    const std::int64_t generation = core.policyGeneration();
    std::vector<std::pair<std::string, std::int64_t>> revisions;
    for (const auto& member : committed->joined) revisions.emplace_back(member, core.contactRevision(member));
    // Empty until the change has found the message; from then on the check below enforces its
    // expiry too, including when the store asks.
    auto deadline = std::make_shared<std::optional<std::int64_t>>();
    // Compares the manifest and the accepted flag, not the whole record, because the change itself
    // edits the group when it saves the reaction.
    const Check valid = [&core, current, author, committed, groupId, generation, revisions, deadline] {
        if (core.state.closed() || (current && !current()) || core.localId() != author) return false;
        const GroupRecord* live = core.state.tables.groups.find(groupId);
        if (live == nullptr || (*live)->manifest() != committed->manifest() || !(*live)->accepted ||
            !core.permitted(**live)) {
            return false;
        }
        if (*deadline && core.nowMs() >= **deadline) return false;
        if (core.policyGeneration() != generation) return false;
        for (const auto& [member, revision] : revisions) {
            if (core.contactRevision(member) != revision) return false;
        }
        return true;
    };
    std::function<QCoro::Task<void>()> mutation = [&core, groupId, messageId, choice, valid, author,
                                                   deadline]() -> QCoro::Task<void> {
        // Time may have passed before the change got its turn, so the conditions are tested again
        // before anything is edited.
        if (!valid()) throw GroupAdmissionCancelled();
        PrivateGroup* group = core.state.editGroup(groupId);
        if (group == nullptr || !groupReactionsAvailable(core, *group)) throw GroupAdmissionCancelled();
        const GroupEntry entry = groupReactionTarget(core, *group, messageId);
        if (!entry) throw GroupAdmissionCancelled();
        // Stays 0 when the author has no readable reaction yet, which makes the first revision 1.
        // With revision 4 held, the new one is 5 and wins in saveGroupReaction on every device
        // that holds 4 or less.
        std::int64_t previous = 0;
        if (const auto* reactions = entry->get("reactions").map()) {
            if (const Value* held = reactions->find(std::string_view(author))) {
                if (const auto reaction = PrivateReaction::parse(*held)) previous = reaction->revision;
            }
        }
        // Refusing here keeps previous + 1 within kMaxRevision.
        if (previous > PrivateReaction::kMaxRevision - 1) throw StateError("Reaction revision exhausted");
        const PrivateReaction reaction{messageId, previous + 1, choice};
        const std::int64_t expires = entry->get("expires").asInteger();
        *deadline = expires;
        const std::string payload = toJsonText(reaction.toWire());
        for (const PeerProfile* member : groupRosterMembers(*group)) {
            // Blocked members need no test here: groupReactionsAvailable has already refused if
            // any other joined member is blocked.
            if (member->id == author || !groupListHas(group->joined, member->id)) continue;
            // Worked out anew for each member, so every parcel ends with the message and not
            // later. With 2 hours left, the lifetime signed is at most 7,200,000 milliseconds.
            const std::int64_t remaining = expires - core.nowMs();
            if (remaining <= 0 || !valid()) throw GroupAdmissionCancelled();
            if (!member->identity) throw StateError("Invalid member keys");
            // A fresh id per member goes into both the body and the seal context, where the
            // receiver needs the same value to open it.
            const std::string packetId = newToken();
            ValueMap body;
            body.append("id", packetId);
            body.append("kind", "reaction");
            body.append("group", groupId);
            body.append("epoch", group->epoch());
            body.append("author", author);
            body.append("target", member->id);
            body.append("sealed", Value(SealedPayload::seal(
                                      *member->identity, payload,
                                      groupReactionContext(groupId, group->epoch(), packetId, member->id))));
            ValueMap packet = signGroupPacket(core, std::move(body), remaining);
            // Sealing and signing take time, so the conditions are tested again before the parcel
            // is queued.
            if (!valid()) throw GroupAdmissionCancelled();
            GroupEnqueueOptions options;
            options.expiresAt = expires;
            // This is the key by which reactionPending finds the parcel again.
            options.reactionReference = messageId;
            options.priority = TransmissionPriority::control;
            enqueueGroupPacket(core, packet, groupId, options);
        }
        if (!valid()) throw GroupAdmissionCancelled();
        // The author's own copy takes the same path as a received reaction, after all parcels have
        // been queued.
        saveGroupReaction(core, *group, entry, author, reaction);
        co_return;
    };
    // The same check serves as the guard of the change, so a late difference also stops the
    // commit.
    auto changing = core.state.change(std::move(mutation), valid);
    co_await changing;
    if (core.kick) core.kick();
}

}  // namespace ulvox
