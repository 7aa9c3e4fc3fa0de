/*
 * Votes on and closes polls held in group posts, on both the sending and the receiving side. A
 * local change first captures an authority check from the committed group, then runs as a mutation
 * that signs the vote or collects the closing votes, queues one sealed parcel per recipient and
 * updates the stored post. An arriving control is either queued onward for its target or opened,
 * verified and merged into the same post entry. Both sides must build identical parcel and vote
 * contexts. The checks are repeated between steps because the group, the policy or the clock can
 * move on meanwhile.
 */
#include "ulvox_transport/groups/group_polls.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_inbound.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_reactions.h"

namespace ulvox {
namespace {

// The longest remaining lifetime a received control may state, 24 hours.
constexpr std::int64_t kMaxPollLifetimeMs = 86'400'000;
constexpr std::size_t kMaxPollSealedBytes = 8164;
// Bounds the stored vote map and the list in a closing parcel alike. A larger stored map reads as
// no votes, and a larger closing list is refused.
constexpr std::size_t kMaxPollHeldVotes = 16;

// A single member that is blocked or has not announced polls makes this false. With the local
// member A and others B and C, where just B announced, C decides the answer. A group without
// others also gives false.
bool othersAnnouncedPolls(const GroupEngineCore& core, const PrivateGroup& group) {
    const std::string local = core.localId();
    std::size_t others = 0;
    for (const auto& member : group.joined) {
        if (member == local) continue;
        ++others;
        if (!groupListHas(group.pollMembers, member) || core.blocked(member)) return false;
    }
    return others > 0;
}

// Creating needs every other joined member to support polls. Voting, closing and the rechecks of
// either need just the group rule, so a member without polls does not stop a running poll.
bool pollCondition(const GroupEngineCore& core, const PrivateGroup& group, bool creating) {
    return creating ? groupPollsAvailable(core, group) : groupPollGroupAllowed(core, group);
}

// Keys are member ids, not the commitments inside the votes, because groupPollVotes looks them up
// by id. Callers pass at most one pair per member.
Value heldVotesMap(const std::vector<std::pair<std::string, GroupPollVote>>& votes) {
    ValueMap map;
    for (const auto& [member, vote] : votes) map.append(member, vote.toWire());
    return Value(std::move(map));
}

}  // namespace

// Sealing and opening must produce the same text. Group "g", epoch 3, packet "p" and target "t"
// give "ulvox/group/poll/parcel/v1:g:3:p:t", so each recipient's parcel has a context of its own.
std::string groupPollParcelContext(std::string_view groupId, std::int64_t epoch, std::string_view packetId,
                                   std::string_view target) {
    return "ulvox/group/poll/parcel/v1:" + std::string(groupId) + ":" + std::to_string(epoch) + ":" +
           std::string(packetId) + ":" + std::string(target);
}

// The question is limited on its own in bytes, then the whole content is measured as JSON text,
// because escaping and the poll's options add to the size.
bool groupPollFits(std::string_view question, const GroupPoll& poll) {
    if (!GroupPoll::acceptsQuestion(question) || question.size() > kMaxGroupTextBytes) return false;
    ValueMap content;
    // A placeholder with the length of a real message id, 64 + 1 + 24 = 89 characters, so the size
    // can be checked before an id exists.
    content.append("message", std::string(64, '0') + ":" + std::string(24, 'a'));
    content.append("text", std::string(question));
    content.append("poll", poll.toWire());
    content.append("contentType", "text");
    return toJsonText(Value(std::move(content))).size() <= kMaxPollSealedBytes;
}

bool groupPollGroupAllowed(const GroupEngineCore& core, const PrivateGroup& group) {
    return !core.state.closed() && group.accepted && core.permitted(group) &&
           groupListHas(group.joined, core.localId()) && !core.state.quarantinedGroups.contains(group.id());
}

bool groupPollsAvailable(const GroupEngineCore& core, const PrivateGroup& group) {
    return groupPollGroupAllowed(core, group) && othersAnnouncedPolls(core, group);
}

// Gives none for an unknown message, an earlier epoch, or a text or poll that does not read. A
// closed poll still gives a target, so callers that change votes must test "pollClosed"
// themselves.
std::optional<GroupPollTarget> groupPollTarget(const GroupEngineCore& core, const PrivateGroup& group,
                                               const std::string& messageId) {
    const GroupEntry entry = groupReactionTarget(core, group, messageId);
    if (!entry || entry->get("pollEpoch") != Value(group.epoch())) return std::nullopt;
    const auto* text = entry->get("text").text();
    if (text == nullptr || !GroupPoll::acceptsQuestion(*text)) return std::nullopt;
    auto poll = GroupPoll::parse(entry->get("poll"));
    if (!poll) return std::nullopt;
    return GroupPollTarget{entry, std::move(*poll)};
}

// Walks the roster rather than the stored map, which gives roster order and leaves out voters who
// are no longer joined. Votes that do not parse against this poll are skipped one by one.
// Signatures are not checked here; the receive step verifies them before storing.
std::vector<std::pair<std::string, GroupPollVote>> groupPollVotes(const PrivateGroup& group,
                                                                  const GroupPollTarget& target) {
    std::vector<std::pair<std::string, GroupPollVote>> out;
    const auto* held = target.entry->get("pollVotes").map();
    if (held == nullptr || held->size() > kMaxPollHeldVotes) return out;
    for (const PeerProfile* member : groupRosterMembers(group)) {
        if (!groupListHas(group.joined, member->id)) continue;
        const Value* wire = held->find(std::string_view(member->id));
        if (wire == nullptr) continue;
        auto vote = GroupPollVote::parse(*wire, target.poll);
        // The id under which a vote is stored is not enough: its commitment must also match the
        // member's present roster profile.
        if (vote && vote->member == PrivateGroup::memberCommitment(group.id(), *member)) {
            out.emplace_back(member->id, std::move(*vote));
        }
    }
    return out;
}

// Takes a snapshot of the local id, the policy generation and each joined member's contact
// revision beside the group record. The returned check compares all of them with the present
// state, so a change in any one makes it false. It holds the core by reference, so the core must
// outlive it.
std::function<bool()> captureGroupPollAuthority(const GroupEngineCore& core, const std::string& groupId,
                                                std::function<bool()> current, bool creating,
                                                std::optional<std::int64_t> expectedEpoch) {
    const GroupRecord* found = core.state.committedGroups().find(groupId);
    if (found == nullptr || (expectedEpoch && (*found)->epoch() != *expectedEpoch) ||
        !pollCondition(core, **found, creating)) {
        throw GroupAdmissionCancelled();
    }
    // Copied because found points into the group table, while the check is used long after this
    // call.
    const GroupRecord committed = *found;
    const std::string local = core.localId();
    const std::int64_t generation = core.policyGeneration();
    std::vector<std::pair<std::string, std::int64_t>> revisions;
    for (const auto& member : committed->joined) revisions.emplace_back(member, core.contactRevision(member));
    return [&core, current = std::move(current), local, generation, revisions, committed, groupId, creating] {
        // An empty current means the caller adds no condition of its own.
        if (current && !current()) return false;
        if (core.localId() != local) return false;
        const GroupRecord* live = core.state.tables.groups.find(groupId);
        // Compares manifest and signature, not the record itself, so a replaced record with equal
        // ones still passes.
        if (live == nullptr || (*live)->manifest() != committed->manifest() ||
            (*live)->signature() != committed->signature() || !pollCondition(core, **live, creating)) {
            return false;
        }
        if (core.policyGeneration() != generation) return false;
        return std::all_of(revisions.begin(), revisions.end(),
                           [&core](const auto& item) { return core.contactRevision(item.first) == item.second; });
    };
}

// Ends in one of three ways: an exception for a malformed or cancelled control, none for one that
// no longer matters, or the deadline once it is queued onward or applied. The post is edited after
// the last check, so a refused control leaves its votes as they were.
std::optional<std::int64_t> receiveGroupPollControl(GroupEngineCore& core, PrivateGroup& group,
                                                    const GroupInbound& packet, const std::function<bool()>& current) {
    const ValueMap& body = packet.body;
    const auto* message = body.get("message").text();
    const auto* lifetime = body.get("lifetimeMs").integer();
    if (message == nullptr || !isMessageIdForm(*message) || lifetime == nullptr || *lifetime < 1 ||
        *lifetime > kMaxPollLifetimeMs) {
        throw FormatError("Invalid group poll control");
    }
    const std::string& target = groupBodyText(body, "target");
    if (!current()) throw GroupAdmissionCancelled();
    // Counted from the local clock, so the sender's clock does not matter: at 1,000,000 with a
    // lifetime of 5,000 the deadline is 1,005,000.
    std::int64_t deadline = core.nowMs() + *lifetime;
    // A parcel for another member is passed on unopened. The received body text is reused as it
    // stands, because the signature belongs to exactly that text. The poll itself need not be
    // known here.
    if (target != core.localId()) {
        ValueMap received;
        received.append("body", packet.bodyText);
        received.append("signature", packet.signature);
        GroupEnqueueOptions options;
        options.expiresAt = deadline;
        options.priority = TransmissionPriority::control;
        enqueueGroupPacket(core, received, packet.groupId, options);
        return deadline;
    }
    const auto poll = groupPollTarget(core, group, *message);
    // A control for a closed or unknown poll is ignored without an error, since a vote may arrive
    // after the close.
    if (!poll || poll->entry->get("pollClosed").isTrue()) return std::nullopt;
    // The admission never outlasts the poll: a packet good until 9,000 for a poll that expires at
    // 8,000 gives 8,000.
    deadline = std::min(deadline, poll->entry->get("expires").asInteger());
    const bool closing = packet.kind == "pollClose";
    if (closing && poll->entry->get("author") != Value(packet.author)) {
        throw FormatError("Only the original author can close a poll");
    }
    if (!core.inputs.identity) throw StateError("Group identity unavailable");
    const Value payload =
        parseJson(SealedPayload::open(*core.inputs.identity, groupBodyMap(body, "sealed"),
                                      groupPollParcelContext(packet.groupId, group.epoch(), packet.packetId, target)));
    // Asked again after opening the parcel and after each signature check, as the deadline may
    // pass during that work.
    const auto live = [&] { return current() && core.nowMs() < deadline; };
    if (!live()) throw GroupAdmissionCancelled();
    // Ties every signature to this group, epoch, message, poll and question. A voter's own device
    // signs over the same context in changePoll.
    const std::string context =
        poll->poll.voteContext(packet.groupId, group.epoch(), *message, poll->entry->get("text").asText());

    std::vector<std::pair<std::string, GroupPollVote>> held;
    if (closing) {
        const auto* entries = payload.list();
        if (entries == nullptr || entries->size() > kMaxPollHeldVotes) throw FormatError("Invalid closing votes");
        // Votes name their voter by commitment, so the joined members are indexed by it to find
        // the identity that must have signed.
        std::map<std::string, const PeerProfile*> joined;
        for (const PeerProfile* member : groupRosterMembers(group)) {
            if (groupListHas(group.joined, member->id)) {
                joined.emplace(PrivateGroup::memberCommitment(group.id(), *member), member);
            }
        }
        std::string previous;
        for (const Value& wire : *entries) {
            const auto vote = GroupPollVote::parse(wire, poll->poll);
            const auto voter = vote ? joined.find(vote->member) : joined.end();
            // Commitments must rise strictly, which also refuses duplicates: "a", "c" passes,
            // while "a", "a" and "c", "a" fail. An empty previous marks the first vote. One bad
            // vote refuses the whole close.
            if (!vote || voter == joined.end() || (!previous.empty() && vote->member <= previous) ||
                !voter->second->identity || !vote->verify(context, *voter->second->identity)) {
                throw FormatError("Invalid closing vote");
            }
            if (!live()) throw GroupAdmissionCancelled();
            previous = vote->member;
            held.emplace_back(voter->second->id, *vote);
        }
    } else {
        const PeerProfile* author = group.member(packet.author);
        const auto vote = GroupPollVote::parse(payload, poll->poll);
        // The packet's author must be the voter, so nobody can deliver a vote in another member's
        // name.
        if (!vote || author == nullptr || !author->identity ||
            vote->member != PrivateGroup::memberCommitment(group.id(), *author) ||
            !vote->verify(context, *author->identity)) {
            throw FormatError("Invalid signed group vote");
        }
        if (!live()) throw GroupAdmissionCancelled();
        held = groupPollVotes(group, *poll);
        const auto mine = std::find_if(held.begin(), held.end(),
                                       [&packet](const auto& item) { return item.first == packet.author; });
        if (mine != held.end()) {
            // Just a higher revision replaces a held vote. With revision 3 held, 2 and 3 are
            // ignored and 4 is taken, so repeated or reordered parcels cannot bring back an older
            // choice.
            if (mine->second.revision >= vote->revision) return std::nullopt;
            mine->second = *vote;
        } else {
            held.emplace_back(packet.author, *vote);
        }
    }
    ValueMap& edited = core.state.editMessage(group, poll->entry);
    // For a close, held contains the closing list alone, so it replaces every vote stored here.
    // For a vote it is the valid held votes with the author's one merged in.
    edited.set("pollVotes", heldVotesMap(held));
    if (closing) edited.set("pollClosed", true);
    return deadline;
}

// The peer must have announced polls, and author and target must both be joined in the current
// epoch. For another member's control that is enough. The device's own control must also suit the
// present state of its poll.
bool groupPollCarriage(const GroupEngineCore& core, const PrivateGroup& group, const ValueMap& body,
                       const std::string& peerId) {
    const auto* author = body.get("author").text();
    const auto* target = body.get("target").text();
    if (body.get("epoch") != Value(group.epoch()) || !groupListHas(group.pollMembers, peerId) || author == nullptr ||
        target == nullptr || !groupListHas(group.joined, *author) || !groupListHas(group.joined, *target)) {
        return false;
    }
    const std::string local = core.localId();
    if (*author != local) return true;
    const auto* message = body.get("message").text();
    if (!groupListHas(group.pollMembers, *target) || message == nullptr) return false;
    const auto poll = groupPollTarget(core, group, *message);
    if (!poll) return false;
    const bool closed = poll->entry->get("pollClosed").isTrue();
    // An own vote still queued when the poll closes is no longer handed out.
    if (body.get("kind") == Value("pollVote")) return !closed;
    if (!closed || poll->entry->get("author") != Value(local)) return false;
    const auto* statuses = poll->entry->get("status").map();
    const Value* status = statuses != nullptr ? statuses->find(std::string_view(*target)) : nullptr;
    // A close waits until the target has the post itself, because a receiver without it ignores
    // the close. No status, or any other one, gives false.
    return status != nullptr && (*status == Value("delivered") || *status == Value("read"));
}

bool GroupPolls::canCreatePoll(const std::string& groupId) const {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    return committed != nullptr && groupPollsAvailable(m_core, **committed);
}

// Passes no caller check and no expected epoch, so the result depends on the engine's state alone.
std::optional<GroupPolls::Check> GroupPolls::capturePollCreation(const std::string& groupId) const {
    if (!canCreatePoll(groupId)) return std::nullopt;
    return captureGroupPollAuthority(m_core, groupId, {}, true, std::nullopt);
}

// A closed poll is still shown, with its closed flag and final votes.
std::optional<GroupPollView> GroupPolls::pollFor(const std::string& groupId, const std::string& messageId) const {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr || !groupPollGroupAllowed(m_core, **committed)) return std::nullopt;
    const auto target = groupPollTarget(m_core, **committed, messageId);
    if (!target) return std::nullopt;
    GroupPollView view{target->poll, target->entry->get("pollClosed").isTrue(), {}};
    for (const auto& [member, vote] : groupPollVotes(**committed, *target)) view.votes.emplace(member, vote.choices);
    return view;
}

QCoro::Task<void> GroupPolls::vote(std::string groupId, std::string messageId, Check current,
                                   std::optional<std::int64_t> expectedEpoch, std::size_t option) {
    auto changing = changePoll(std::move(groupId), std::move(messageId), std::move(current), expectedEpoch, option);
    co_await changing;
}

QCoro::Task<void> GroupPolls::closePoll(std::string groupId, std::string messageId, Check current,
                                        std::optional<std::int64_t> expectedEpoch) {
    auto changing =
        changePoll(std::move(groupId), std::move(messageId), std::move(current), expectedEpoch, std::nullopt);
    co_await changing;
}

// Votes when option is set and closes the poll when it is not. The request is checked against the
// committed group first, then the mutation repeats the checks on the group it edits, because other
// changes may come between the two.
QCoro::Task<void> GroupPolls::changePoll(std::string groupId, std::string messageId, Check current,
                                         std::optional<std::int64_t> expectedEpoch, std::optional<std::size_t> option) {
    GroupEngineCore& core = m_core;
    const Check authority = captureGroupPollAuthority(core, groupId, std::move(current), false, expectedEpoch);
    const GroupRecord committed = *core.state.committedGroups().find(groupId);
    const auto target = groupPollTarget(core, *committed, messageId);
    if (!target || target->entry->get("pollClosed").isTrue()) throw GroupAdmissionCancelled();
    const std::string local = core.localId();
    if (!option && target->entry->get("author") != Value(local)) throw GroupAdmissionCancelled();
    // Options count from zero: a poll with three accepts 0, 1 and 2.
    if (option && *option >= target->poll.options().size()) throw GroupAdmissionCancelled();
    const std::int64_t deadline = target->entry->get("expires").asInteger();
    // The closing votes are fixed here, and the mutation uses this list instead of reading the
    // post again.
    const auto closingVotes = option ? std::vector<std::pair<std::string, GroupPollVote>>{}
                                     : groupPollVotes(*committed, *target);
    // Both cases give the committed epoch, as the capture refuses a different expectedEpoch.
    const std::int64_t epoch = expectedEpoch.value_or(committed->epoch());
    const std::string context = target->poll.voteContext(groupId, epoch, messageId, target->entry->get("text").asText());
    const GroupPoll poll = target->poll;
    // Adds the poll's own limits to the authority: it must not have expired, and the message must
    // still carry an equal poll.
    const Check valid = [&core, authority, deadline, groupId, messageId, poll] {
        if (!authority() || core.nowMs() >= deadline) return false;
        const GroupRecord* live = core.state.tables.groups.find(groupId);
        if (live == nullptr) return false;
        const auto held = groupPollTarget(core, **live, messageId);
        return held && held->poll == poll;
    };
    std::function<QCoro::Task<void>()> mutation = [&core, groupId, messageId, option, valid, local, deadline,
                                                   closingVotes, context]() -> QCoro::Task<void> {
        if (!valid()) throw GroupAdmissionCancelled();
        core.purge();
        PrivateGroup* group = core.state.editGroup(groupId);
        if (group == nullptr) throw GroupAdmissionCancelled();
        // Looked up anew because the earlier target belongs to the committed record, not to the
        // group being edited.
        const auto edited = groupPollTarget(core, *group, messageId);
        if (!edited || edited->entry->get("pollClosed").isTrue()) throw GroupAdmissionCancelled();
        std::vector<std::pair<std::string, GroupPollVote>> held;
        Value payload;
        if (option) {
            held = groupPollVotes(*group, *edited);
            auto mine = std::find_if(held.begin(), held.end(), [&local](const auto& item) { return item.first == local; });
            // Without an earlier vote both values start at 0, so the first signed vote has
            // revision 1.
            const std::int64_t revision = mine != held.end() ? mine->second.revision : 0;
            const std::int64_t choices = mine != held.end() ? mine->second.choices : 0;
            if (revision >= GroupPollVote::kMaxRevision) throw StateError("Poll vote revision exhausted");
            const std::int64_t bit = *option > 63 ? 0 : std::int64_t{1} << *option;
            // Choices are a bit mask. With option 1 chosen (2), picking option 2 (4) gives 6 in a
            // multiple-choice poll and 4 in a single-choice one; picking option 1 again gives 0 in
            // both. A cleared choice is still sent as a vote with a higher revision, so it
            // replaces the old one at the receivers.
            const std::int64_t chosen = edited->poll.multiple() ? (choices ^ bit) : (choices == bit ? 0 : bit);
            const PrivateGroup* self = group;
            const PeerProfile* me = self->member(local);
            if (me == nullptr || !core.inputs.identity) throw GroupAdmissionCancelled();
            GroupPollVote vote = GroupPollVote::sign(*core.inputs.identity, context,
                                                     PrivateGroup::memberCommitment(groupId, *me), revision + 1, chosen);
            if (!valid()) throw GroupAdmissionCancelled();
            payload = vote.toWire();
            if (mine != held.end()) {
                mine->second = std::move(vote);
            } else {
                held.emplace_back(local, std::move(vote));
            }
        } else {
            Value::List list;
            std::vector<const GroupPollVote*> sorted;
            for (const auto& [member, vote] : closingVotes) {
                const PeerProfile* voter = group->member(member);
                // A voter who has left the roster or whose signature does not verify cancels the
                // close, since receivers would refuse the whole list.
                if (voter == nullptr || !voter->identity || !vote.verify(context, *voter->identity) || !valid()) {
                    throw GroupAdmissionCancelled();
                }
                sorted.push_back(&vote);
            }
            // Receivers demand strictly rising commitments, while closingVotes is in roster order.
            std::sort(sorted.begin(), sorted.end(),
                      [](const GroupPollVote* a, const GroupPollVote* b) { return a->member < b->member; });
            for (const GroupPollVote* vote : sorted) list.push_back(vote->toWire());
            payload = Value(std::move(list));
            held = closingVotes;
        }
        // Removes the local member's queued votes on this poll before new parcels are added, since
        // the new vote or the close supersedes them. Votes carried for other members stay, as do
        // entries whose body does not read.
        core.state.tables.queue.eraseIf([&core, &groupId, &messageId, &local](const auto& item) {
            if (item.second->get("group") != Value(groupId)) return false;
            const auto body = core.state.packetBody(item.second);
            return body && body->get("kind") == Value("pollVote") && body->get("message") == Value(messageId) &&
                   body->get("author") == Value(local);
        });
        const std::string payloadText = toJsonText(payload);
        // Each recipient gets a separate parcel, so four joined members with none blocked make
        // three. A recipient without keys fails the whole change instead of being left out.
        for (const PeerProfile* member : groupRosterMembers(*group)) {
            if (member->id == local || !groupListHas(group->joined, member->id) || core.blocked(member->id)) continue;
            if (!member->identity) throw StateError("Invalid member keys");
            // The id goes into both the sealing context and the body, from which the receiver
            // rebuilds that context.
            const std::string packetId = newToken();
            const ValueMap sealed = SealedPayload::seal(
                *member->identity, payloadText, groupPollParcelContext(groupId, group->epoch(), packetId, member->id));
            if (!valid()) throw GroupAdmissionCancelled();
            ValueMap body;
            body.append("id", packetId);
            body.append("kind", option ? "pollVote" : "pollClose");
            body.append("group", groupId);
            body.append("epoch", group->epoch());
            body.append("author", local);
            body.append("target", member->id);
            body.append("message", messageId);
            body.append("sealed", Value(sealed));
            // The body states the time left, not the end: a deadline of 10,000 at time 4,000 gives
            // 6,000.
            ValueMap packet = signGroupPacket(core, std::move(body), deadline - core.nowMs());
            if (!valid()) throw GroupAdmissionCancelled();
            GroupEnqueueOptions options;
            options.expiresAt = deadline;
            options.priority = TransmissionPriority::control;
            enqueueGroupPacket(core, packet, groupId, options);
        }
        // Comes last, so an exception while sealing or queueing skips the update of the local
        // post.
        ValueMap& entry = core.state.editMessage(*group, edited->entry);
        entry.set("pollVotes", heldVotesMap(held));
        if (!option) entry.set("pollClosed", true);
        // Nothing is awaited in this lambda, so this statement is what makes it a coroutine.
        co_return;
    };
    auto changing = core.state.change(std::move(mutation), valid);
    co_await changing;
    // Reached when the change has finished without an exception; kick may be unset.
    if (core.kick) core.kick();
}

}  // namespace ulvox
