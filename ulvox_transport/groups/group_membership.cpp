/*
 * Runs the life of a group, from creation through invitation, answer and later membership changes
 * to leaving or closing. An owner's create installs a signed first manifest and queues invites;
 * receiveInvite stores one as pending on the other side, and decide answers it. On the owner's
 * device receiveDecision turns an answer into a new member list and passes it to membership, which
 * signs the next epoch and queues it for old and new members, whose receiveMembership checks and
 * adopts it. Local actions edit the shared engine state inside state.change and kick the core once
 * that completes.
 */
#include "ulvox_transport/groups/group_membership.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_gathering_recovery.h"
#include "ulvox_transport/groups/group_housekeeping.h"
#include "ulvox_transport/groups/group_inbound.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_stored_checks.h"

namespace ulvox {
namespace {

// Bounds both sides: create refuses a longer member list and receiveInvite a longer name list.
// With the owner's own commitment, a first roster holds at most 16 entries.
constexpr std::size_t kMaxInvitees = 15;
constexpr std::size_t kMaxInviteeName = 80;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one although size() says two. It does not check that the text is well-formed UTF-8.
std::size_t codePoints(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

ValueList profileList(const std::vector<PeerProfile>& profiles) {
    ValueList out;
    for (const auto& profile : profiles) out.emplace_back(profile.toJson());
    return out;
}

// Context text for sealing an epoch key. membership seals with it and receiveMembership opens with
// it, so both must build the same bytes. The scope label keeps gathering and fixed keys apart, and
// group, epoch and member tie a sealed key to one recipient in one epoch: group g, epoch 3, member
// m ends in "/epoch/v1:g:3:m".
std::string epochContext(GroupRouteScope scope, const std::string& groupId, std::int64_t epoch,
                         const std::string& memberId) {
    return std::string("ulvox/group/") + std::string(groupRouteScopeLabel(scope)) + "/epoch/v1:" + groupId + ":" +
           std::to_string(epoch) + ":" + memberId;
}

// Gives rosters a comparable form. A missing roster becomes "null" and so differs from an empty
// list, and order counts, so the same commitments rearranged compare as different.
std::string rosterText(const PrivateGroup& group) {
    const auto roster = group.rosterCommitments();
    if (!roster) return "null";
    ValueList list(roster->begin(), roster->end());
    return toJsonText(Value(std::move(list)));
}

}  // namespace

// Writes the key anew with a full lifetime. The receive methods call this as their last step, so a
// packet that throws part way is not marked as seen.
void GroupMembership::rememberSeen(const std::string& key) {
    auto& seen = m_core.state.tables.seen;
    seen.erase(key);
    seen.assign(key, m_core.nowMs() + kGroupSeenLifetimeMs);
}

// Checks the member list first, then builds, signs and installs the group inside the state change,
// where the invites are queued too. A gathering may start with no invitees; an ordinary group
// needs at least one. The finished record comes back through the shared pointer that the mutation
// fills.
QCoro::Task<GroupRecord> GroupMembership::create(std::string name, std::vector<PeerProfile> members, bool gathering,
                                                 Check current) {
    const PeerProfile local = m_core.localProfile();
    const std::vector<PeerProfile> contacts =
        m_core.inputs.groupContacts ? m_core.inputs.groupContacts() : std::vector<PeerProfile>{};
    std::set<std::string> ids;
    bool valid = (gathering || !members.empty()) && members.size() <= kMaxInvitees;
    // insert().second is false for an id already in the set, so a list with the same member twice
    // fails, as does one naming the local user. Once valid is false it stays false.
    for (const auto& member : members) {
        valid = valid && ids.insert(member.id).second && member.id != local.id &&
                member.id.find('|') == std::string::npos;
    }
    if (!valid) throw ArgumentError("Invalid group members");
    for (const auto& member : members) {
        // A contact counts only if its keys match, not merely its id. Without a groupContacts
        // callback the contact list is empty, so any invitee is refused.
        const bool known = std::any_of(contacts.begin(), contacts.end(),
                                       [&member](const PeerProfile& c) { return PrivateGroup::sameKeys(c, member); });
        if (m_core.blocked(member.id) || !known) throw StateError("Unsupported or unconsented member");
    }
    auto created = std::make_shared<GroupRecord>();
    // name and members are captured by reference. They are parameters of this coroutine, whose
    // frame stays alive while it waits for the change below.
    std::function<QCoro::Task<void>()> mutation = [this, &name, &members, gathering, local,
                                                   created]() -> QCoro::Task<void> {
        m_core.purge();
        // Reaching the limit already refuses, so the group installed below can fill the last place
        // but not exceed it.
        if (m_core.state.heldGroups() >= GroupEngineState::kMaxGroups) throw StateError("Group limit reached");
        const std::string id = newToken();
        PeerProfile owner = local;
        // In a gathering the manifest shows just the owner's id, name and identity; the other
        // profile fields keep their defaults. The commitments below still use the full local
        // profile.
        if (gathering) {
            owner = PeerProfile{};
            owner.id = local.id;
            owner.name = local.name;
            owner.identity = local.identity;
        }
        std::optional<GatheringEpoch> epoch;
        ValueMap manifest;
        manifest.append("id", id);
        manifest.append("name", trimGroupText(name));
        manifest.append("owner", local.id);
        manifest.append("epoch", 1);
        // The first manifest lists the owner alone, and receiveInvite insists on exactly one
        // member. Invitees appear only as roster commitments until their join brings them into the
        // list through receiveDecision.
        manifest.append("members", Value(ValueList{Value(owner.toJson())}));
        if (gathering) {
            epoch = GatheringEpoch::create(id, 1);
            const auto event =
                GroupGathering::create(PrivateGroup::memberCommitment(id, local), members.empty(), *epoch);
            manifest.append("event", event.toWire());
        }
        // The owner comes first, then the invitees in the given order: two invitees make three
        // entries. The order matters later, because checkMembershipUpdate compares rosters
        // position by position.
        ValueList roster{Value(PrivateGroup::memberCommitment(id, local))};
        for (const auto& member : members) roster.emplace_back(PrivateGroup::memberCommitment(id, member));
        manifest.append("roster", Value(std::move(roster)));
        const std::string text = toJsonText(Value(manifest));
        // The signature covers exactly these bytes, so the text must not be serialised again
        // between signing and sending. Passing it through verifyManifest puts the owner's manifest
        // through the same check that receivers apply.
        auto record = std::make_shared<PrivateGroup>(PrivateGroup::verifyManifest(text, m_core.inputs.identity->sign(text)));
        record->accepted = true;
        if (epoch) record->gatheringRouteKey = epoch->encoded();
        // Tested before installGroup, so a refusal here throws with no group installed and no
        // invite queued.
        if (!m_core.permitted(*record)) throw StateError("Group contact authorization required");
        record->invited = members;
        record->joined = {local.id};
        m_core.state.installGroup(record);
        ValueList names;
        for (const auto& member : members) names.emplace_back(member.name);
        // Each invitee gets a separately signed packet with its own id, because the target is part
        // of the signed body and receiveInvite rejects a packet aimed at someone else. The names
        // of all invitees go to each of them.
        for (const auto& member : members) {
            ValueMap body;
            body.append("id", newToken());
            body.append("kind", "invite");
            body.append("group", id);
            body.append("author", local.id);
            body.append("invitees", Value(names));
            body.append("manifest", record->manifest());
            body.append("manifestSignature", record->signature());
            body.append("target", member.id);
            GroupEnqueueOptions options;
            options.priority = TransmissionPriority::message;
            options.recipient = member.id;
            enqueueGroupPacket(m_core, signGroupPacket(m_core, std::move(body)), id, options);
        }
        *created = record;
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), std::move(current));
    co_await changing;
    // Reached only when the change has completed; a throw from it skips the kick.
    if (m_core.kick) m_core.kick();
    GroupRecord record = *created;
    co_return record;
}

// group is null for a first invitation and set when the group is already held. A repeat must come
// from the same owner with the same keys; it refreshes the invitee names but leaves the stored
// manifest, expiry and decision alone.
void GroupMembership::receiveInvite(const GroupInbound& packet, PrivateGroup* group) {
    const ValueMap& body = packet.body;
    const PrivateGroup fresh = PrivateGroup::verifyManifest(groupBodyText(body, "manifest"),
                                                            groupBodyText(body, "manifestSignature"));
    const auto target = optionalGroupBodyText(body, "target");
    // Ties the manifest to the packet that carries it: same group, sender who is both author and
    // owner, this device as target, and a sole member whose keys are the sender's. An invite
    // passed on to a different person fails on the target.
    const bool bound = fresh.id() == packet.groupId && fresh.owner() == packet.sender.id &&
                       packet.author == packet.sender.id && target && *target == m_core.localId() &&
                       fresh.members().size() == 1 && PrivateGroup::sameKeys(fresh.members().front(), packet.sender) &&
                       groupPacketSignedBy(packet, packet.sender);
    if (!bound) throw FormatError("Unbound group invitation");
    const auto* invitees = body.get("invitees").list();
    std::vector<std::string> names;
    // Everything is read into names before any state is touched. An empty list passes, a missing
    // one or 16 names fails, and the loop stops at the first bad entry. The length limit is in
    // code points, so 80 two-byte letters pass.
    bool readable = invitees != nullptr && invitees->size() <= kMaxInvitees;
    for (std::size_t i = 0; readable && i < invitees->size(); ++i) {
        const auto* name = (*invitees)[i].text();
        readable = name != nullptr && !name->empty() && codePoints(*name) <= kMaxInviteeName;
        if (readable) names.push_back(*name);
    }
    if (!readable) throw FormatError("Invalid invitation roster");
    if (group != nullptr) {
        const PeerProfile* owner = group->member(group->owner());
        if (group->owner() != fresh.owner() || owner == nullptr || !PrivateGroup::sameKeys(*owner, packet.sender)) {
            throw FormatError("Conflicting group invitation");
        }
    } else if (!admitPendingInvitation(m_core.state, fresh.owner())) {
        // The inviter holds its share of pending invitations already.
        throw FormatError("Conflicting group invitation");
    }
    PrivateGroup* record = group;
    if (record == nullptr) {
        auto created = std::make_shared<PrivateGroup>(fresh);
        created->invitationExpires = m_core.nowMs() + GroupEngineState::kInvitationLifetimeMs;
        // The raw pointer is taken before the move, since created must not be used after it.
        record = created.get();
        m_core.state.installGroup(std::move(created));
    }
    record->invitationNames = std::move(names);
    if (!groupListHas(record->joined, record->owner())) record->joined.push_back(record->owner());
    rememberSeen(packet.packetId);
}

// Answers a pending invitation and sends the answer to the owner. Declining skips the gathering,
// permission and limit tests, so an invitation that cannot be accepted can still be turned down.
QCoro::Task<void> GroupMembership::decide(std::string groupId, bool accept) {
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, accept]() -> QCoro::Task<void> {
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr || group->accepted || group->declined) throw StateError("No pending invitation");
        if (accept && group->gathering()) throw StateError("A gathering invitation requires the current QR");
        if (accept && !m_core.permitted(*group)) throw StateError("Group contact authorization required");
        // A pending invitation held no place among the groups.
        if (accept && m_core.state.heldGroups() >= GroupEngineState::kMaxGroups) {
            throw StateError("Group limit reached");
        }
        // Pending means that accepted and declined are both false. Exactly one of them is set
        // here, so a second decision on the same group throws, and the expiry of the invitation no
        // longer applies.
        group->accepted = accept;
        group->invitationExpires.reset();
        group->declined = !accept;
        const PeerProfile local = m_core.localProfile();
        ValueMap body;
        body.append("id", newToken());
        body.append("kind", accept ? "join" : "leave");
        body.append("group", groupId);
        body.append("epoch", group->epoch());
        body.append("author", local.id);
        // The profile travels with a decline too, but receiveDecision reads it only for a join.
        body.append("member", Value(local.toJson()));
        GroupEnqueueOptions options;
        options.priority = TransmissionPriority::message;
        // Only the owner is told. The other members learn of the change from the membership
        // packets the owner sends next.
        options.recipient = group->owner();
        enqueueGroupPacket(m_core, signGroupPacket(m_core, std::move(body)), groupId, options);
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation));
    co_await changing;
    if (m_core.kick) m_core.kick();
}

// Runs on the owner's device for answers to an invitation and for members who leave later. Any
// kind other than "join" is handled as a leave. Both end in a new epoch, even when a join comes
// from someone already listed.
void GroupMembership::receiveDecision(const GroupInbound& packet, PrivateGroup& group) {
    const bool join = packet.kind == "join";
    if (join && group.gathering()) throw StateError("A gathering requires the current QR");
    if (group.owner() != m_core.localId() || packet.sender.id != packet.author) {
        throw FormatError("Group decision must reach its owner");
    }
    // The author may be a member or still an invitee. Either way the keys used for checking come
    // from the stored profile, not from the packet.
    const PeerProfile* found = group.member(packet.author);
    if (found == nullptr) {
        const auto invited = std::find_if(group.invited.begin(), group.invited.end(),
                                          [&packet](const PeerProfile& p) { return p.id == packet.author; });
        if (invited != group.invited.end()) found = &*invited;
    }
    if (found == nullptr || !PrivateGroup::sameKeys(*found, packet.sender) || !groupPacketSignedBy(packet, *found)) {
        throw FormatError("Invalid group decision");
    }
    // A repeated packet would otherwise raise the epoch a second time and send everyone another
    // manifest.
    if (m_core.state.tables.seen.contains(packet.packetId)) return;
    // A copy is needed because found may point into group.invited, which is edited below.
    const PeerProfile decider = *found;
    const std::string groupId = group.id();
    // Drops what is still queued for this person in this group, such as the invite just answered.
    // It must run before membership, which queues new packets for the same recipient.
    m_core.state.tables.queue.eraseIf([&](const auto& item) {
        if (item.second->get("group") != Value(groupId)) return false;
        if (item.second->get("recipient") == Value(decider.id)) return true;
        const auto body = m_core.state.packetBody(item.second);
        return body && body->get("target") == Value(decider.id);
    });
    // Has to happen before membership, which treats the remaining invitees as live. Were a leaver
    // still listed here, their commitment would not be marked retired.
    std::erase_if(group.invited, [&decider](const PeerProfile& p) { return p.id == decider.id; });
    std::vector<PeerProfile> members = group.members();
    if (join) {
        // Profile details such as the name may be newer than those in the invitation, but the keys
        // must be the ones that were invited.
        const PeerProfile joining = PeerProfile::fromJson(groupBodyMap(packet.body, "member"));
        if (!PrivateGroup::sameKeys(joining, decider)) throw FormatError("Group join key changed");
        if (std::none_of(members.begin(), members.end(), [&joining](const PeerProfile& p) { return p.id == joining.id; })) {
            members.push_back(joining);
        }
    } else {
        std::erase_if(members, [&decider](const PeerProfile& p) { return p.id == decider.id; });
    }
    membership(group, std::move(members), {});
    rememberSeen(packet.packetId);
}

// Starts the next epoch. members is the complete new list, not a difference. The method makes
// fresh route keys, signs and adopts a new manifest, then queues a copy for each person affected.
// Roster and gathering carry over from the group unless options replaces them.
void GroupMembership::membership(PrivateGroup& group, std::vector<PeerProfile> members,
                                 const GroupMembershipOptions& options) {
    const std::string id = group.id();
    const std::int64_t next = group.epoch() + 1;
    std::optional<GroupGathering> gathering = options.gathering ? options.gathering : group.gathering();
    std::optional<GatheringEpoch> gatheringEpoch;
    // The owner remembers the key members hold now, for those who miss
    // the key of the epoch that starts here.
    if (gathering && group.owner() == m_core.localId()) rememberGatheringRecovery(m_core, group, group.members(), members);
    if (gathering) gatheringEpoch = GatheringEpoch::create(id, next);
    std::optional<GatheringEpoch> fixedEpoch;
    // A fixed route is made only for groups without an event whose id passes
    // InventoryIds::isValid; for the rest the stored fixed key is cleared below.
    if (!group.content().contains("event") && InventoryIds::isValid(id)) {
        fixedEpoch = GatheringEpoch::create(id, next, GroupRouteScope::fixed);
    }
    std::optional<std::vector<std::string>> roster = options.roster ? options.roster : group.rosterCommitments();
    // Live covers members and open invitations; roster entries outside it are retired. With roster
    // [O, A, B], where A declined and B has not answered, live is {O, B} and retired is [A]. The
    // list is worked out from the whole roster each time, so earlier leavers stay in it, as
    // checkMembershipUpdate demands. Without a roster nobody is retired.
    std::set<std::string> live;
    for (const auto& member : members) live.insert(PrivateGroup::memberCommitment(id, member));
    for (const auto& invitee : group.invited) live.insert(PrivateGroup::memberCommitment(id, invitee));
    ValueList retired;
    if (roster) {
        for (const auto& commitment : *roster) {
            if (!live.contains(commitment)) retired.emplace_back(commitment);
        }
    }
    ValueMap manifest;
    manifest.append("id", id);
    manifest.append("name", group.name());
    manifest.append("owner", group.owner());
    manifest.append("epoch", next);
    manifest.append("members", Value(profileList(members)));
    if (roster) manifest.append("roster", Value(ValueList(roster->begin(), roster->end())));
    if (group.content().contains("event")) {
        if (gathering && gatheringEpoch) {
            // An organizer is kept only while present in the new member list; being a live invitee
            // is not enough.
            std::set<std::string> organizers;
            for (const auto& organizer : gathering->organizers()) {
                if (live.contains(organizer) &&
                    std::any_of(members.begin(), members.end(), [&](const PeerProfile& m) {
                        return PrivateGroup::memberCommitment(id, m) == organizer;
                    })) {
                    organizers.insert(organizer);
                }
            }
            manifest.append("event", gathering->withRoute(*gatheringEpoch).withOrganizers(std::move(organizers)).toWire());
        } else {
            manifest.append("event", group.content().get("event"));
        }
    }
    // The manifest carries just the commitment to the route. The key itself goes out sealed to
    // each member below.
    if (fixedEpoch) manifest.append("fixedRoute", fixedEpoch->commitment());
    if (!retired.empty()) manifest.append("retired", Value(std::move(retired)));
    const std::string text = toJsonText(Value(manifest));
    const PrivateGroup checked = PrivateGroup::verifyManifest(text, m_core.inputs.identity->sign(text));
    // Copied before takeManifest replaces the member list, because people who were removed must
    // still be told.
    const std::vector<PeerProfile> before = group.members();
    group.takeManifest(checked);
    group.gatheringRouteKey = gatheringEpoch ? std::optional<std::string>(gatheringEpoch->encoded()) : std::nullopt;
    group.fixedRouteKey = fixedEpoch ? std::optional<std::string>(fixedEpoch->encoded()) : std::nullopt;
    group.reactionMembers.clear();
    group.pollMembers.clear();
    // joined is rebuilt to match the new members. The packet loop below relies on it to decide who
    // receives keys.
    group.joined.clear();
    for (const auto& member : members) group.joined.push_back(member.id);
    refreshGroupParcels(m_core, group);

    const std::string local = m_core.localId();
    // Joins the old and new lists without duplicates. Going from O, A, B to O, B, C tells A, B and
    // C, with O being the local owner: A finds itself missing and closes the group, while C gets
    // its first keys.
    std::vector<PeerProfile> told = before;
    for (const auto& member : members) {
        if (std::none_of(told.begin(), told.end(), [&member](const PeerProfile& p) { return p.id == member.id; })) {
            told.push_back(member);
        }
    }
    for (const auto& member : told) {
        if (member.id == local || (options.directGrantTo && member.id == *options.directGrantTo)) continue;
        ValueMap body;
        body.append("id", newToken());
        body.append("kind", "membership");
        body.append("group", id);
        body.append("epoch", next);
        body.append("author", local);
        body.append("target", member.id);
        body.append("manifest", group.manifest());
        body.append("manifestSignature", group.signature());
        // Someone removed gets the manifest without the new keys. A current member's copy is
        // sealed to that member's own identity.
        if (groupListHas(group.joined, member.id) && member.identity) {
            if (gatheringEpoch) {
                body.append("gatheringKey",
                            Value(SealedPayload::seal(*member.identity, gatheringEpoch->encoded(),
                                                      epochContext(GroupRouteScope::gathering, id, next, member.id))));
            }
            if (fixedEpoch) {
                body.append("fixedRouteKey",
                            Value(SealedPayload::seal(*member.identity, fixedEpoch->encoded(),
                                                      epochContext(GroupRouteScope::fixed, id, next, member.id))));
            }
        }
        GroupEnqueueOptions queued;
        queued.priority = TransmissionPriority::message;
        queued.recipient = member.id;
        // A removed person can no longer be looked up in the group, so the profile goes along with
        // the packet.
        queued.recipientProfile = member;
        enqueueGroupPacket(m_core, signGroupPacket(m_core, std::move(body)), id, queued);
    }
}

// Compares the held group with a proposed successor and throws if the new manifest breaks
// continuity. It changes nothing, so the caller can run it before adopting anything.
void GroupMembership::checkMembershipUpdate(const PrivateGroup& local, const PrivateGroup& next,
                                            const PeerProfile& localProfile) {
    const auto oldGathering = local.gathering();
    const auto newGathering = next.gathering();
    // The optional gives three states: no gathering, closed and open. Moving between any two of
    // them is refused.
    const std::optional<bool> oldOpen = oldGathering ? std::optional<bool>(oldGathering->open()) : std::nullopt;
    const std::optional<bool> newOpen = newGathering ? std::optional<bool>(newGathering->open()) : std::nullopt;
    if (oldOpen != newOpen) throw FormatError("Gathering mode changed");
    // Once a group has a fixed route, a later manifest must have one too, with a different
    // commitment. A group without one may gain its first here.
    if (const auto fixed = local.fixedRouteCommitment()) {
        const auto rotated = next.fixedRouteCommitment();
        if (!rotated || *rotated == *fixed) throw FormatError("Fixed group route was not rotated");
    }
    // An open gathering may only append to its roster: [a, b] to [a, b, c] passes, [a, c, b]
    // fails. The size test comes first so that std::equal cannot read past the end of after. In
    // other groups the roster must stay identical.
    if (oldOpen.value_or(false)) {
        const auto before = local.rosterCommitments().value_or(std::vector<std::string>{});
        const auto after = next.rosterCommitments().value_or(std::vector<std::string>{});
        if (after.size() < before.size() || !std::equal(before.begin(), before.end(), after.begin())) {
            throw FormatError("Gathering roster was rewritten");
        }
    } else if (rosterText(local) != rosterText(next)) {
        throw FormatError("Group invitation roster changed");
    }
    // Retired commitments may be added to but not taken away, so a new manifest cannot drop one.
    const auto retiredAfter = next.retiredCommitments();
    for (const auto& retired : local.retiredCommitments()) {
        if (!groupListHas(retiredAfter, retired)) throw FormatError("Retired group member restored");
    }
    for (const auto& member : next.members()) {
        const PeerProfile* before = local.member(member.id);
        if (before != nullptr && !PrivateGroup::sameKeys(*before, member)) throw FormatError("Group member key changed");
        if (member.id == localProfile.id && !PrivateGroup::sameKeys(member, localProfile)) {
            throw FormatError("Group member key changed");
        }
    }
}

// Keeps the record but marks it declined and without route keys, so receiveMembership rejects
// later updates for it. Used when the owner closes the group and when an update no longer lists
// the local user.
void GroupMembership::closeLocally(PrivateGroup& group) {
    group.accepted = false;
    group.declined = true;
    group.gatheringRouteKey.reset();
    group.fixedRouteKey.reset();
    retireAttachmentRecipients(m_core, group, true);
    dropGroupQueue(m_core, group.id());
}

// Adopts a newer manifest from the owner. All checks and both key openings come before the group
// is changed, so an update that throws leaves the old manifest and keys in place.
void GroupMembership::receiveMembership(const GroupInbound& packet, PrivateGroup& group) {
    const PrivateGroup next = PrivateGroup::verifyManifest(groupBodyText(packet.body, "manifest"),
                                                           groupBodyText(packet.body, "manifestSignature"));
    const PeerProfile* owner = group.member(group.owner());
    const PeerProfile* nextOwner = next.member(next.owner());
    // The signature is checked against the owner keys already stored, and the new manifest must
    // list the owner with those same keys.
    const bool authorized = group.accepted && next.id() == group.id() && next.owner() == group.owner() &&
                            packet.author == group.owner() && owner != nullptr && nextOwner != nullptr &&
                            PrivateGroup::sameKeys(*owner, *nextOwner) && groupPacketSignedBy(packet, *owner);
    if (!authorized) throw FormatError("Unauthorized membership update");
    // Old or repeated epochs are ignored without an error. At epoch 4, a packet for 3 or 4 does
    // nothing, while 6 is accepted even if 5 never arrived.
    if (next.epoch() <= group.epoch()) return;
    const PeerProfile local = m_core.localProfile();
    checkMembershipUpdate(group, next, local);
    const auto target = optionalGroupBodyText(packet.body, "target");
    if ((next.gathering() || next.fixedRouteCommitment()) && (!target || *target != local.id)) {
        throw FormatError("Unbound group route membership");
    }
    // Being absent from the list means removal. This comes before the keys are opened, because a
    // removed member's packet carries none.
    const PeerProfile* self = next.member(local.id);
    if (self == nullptr) {
        closeLocally(group);
        return;
    }
    if (!PrivateGroup::sameKeys(*self, local)) throw FormatError("Local group key changed");
    if (!m_core.inputs.identity) throw StateError("Group identity unavailable");
    std::optional<std::string> gatheringKey;
    std::optional<std::string> fixedKey;
    if (next.gathering()) {
        const std::string key = SealedPayload::open(
            *m_core.inputs.identity, groupBodyMap(packet.body, "gatheringKey"),
            epochContext(GroupRouteScope::gathering, next.id(), next.epoch(), local.id));
        gatheringKey = gatheringRoute(next, key).encoded();
    }
    if (next.fixedRouteCommitment()) {
        const std::string key =
            SealedPayload::open(*m_core.inputs.identity, groupBodyMap(packet.body, "fixedRouteKey"),
                                epochContext(GroupRouteScope::fixed, next.id(), next.epoch(), local.id));
        fixedKey = fixedRoute(next, key).encoded();
    }
    group.takeManifest(next);
    // An empty optional clears the previous key, so no key from an older epoch stays with the new
    // manifest.
    group.gatheringRouteKey = gatheringKey;
    group.fixedRouteKey = fixedKey;
    group.reactionMembers.clear();
    group.pollMembers.clear();
    group.joined.clear();
    for (const auto& member : next.members()) group.joined.push_back(member.id);
    refreshGroupParcels(m_core, group);
    rememberSeen(packet.packetId);
}

void GroupMembership::receiveClose(const GroupInbound& packet, PrivateGroup& group) {
    if (packet.author != group.owner()) throw FormatError("Only owner can close a group");
    closeLocally(group);
    rememberSeen(packet.packetId);
}

// Leaves a group, or closes it when the local user is the owner. While the change runs, an
// accepted group that is not a gathering is marked in state.leaving. A missing or already left
// group queues no packet and raises no error.
QCoro::Task<void> GroupMembership::leave(std::string groupId) {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed != nullptr && (*committed)->accepted && !(*committed)->gathering()) {
        m_core.state.leaving.insert(groupId);
    }
    std::function<QCoro::Task<void>()> mutation = [this, &groupId]() -> QCoro::Task<void> {
        PrivateGroup* group = m_core.state.editGroup(groupId);
        if (group == nullptr || !group->accepted) co_return;
        const std::string local = m_core.localId();
        group->accepted = false;
        group->declined = true;
        group->gatheringRouteKey.reset();
        group->fixedRouteKey.reset();
        group->gatheringRecovery = ValueMap{};
        retireAttachmentRecipients(m_core, *group, true);
        std::erase(group->joined, local);
        // Must come before the packet below is queued, or the goodbye itself would be dropped with
        // the rest.
        dropGroupQueue(m_core, groupId);
        const bool owner = group->owner() == local;
        ValueMap body;
        body.append("id", newToken());
        body.append("kind", owner ? "close" : "leave");
        body.append("group", groupId);
        body.append("epoch", group->epoch());
        body.append("author", local);
        GroupEnqueueOptions options;
        options.priority = TransmissionPriority::message;
        // A leave goes to the owner alone, whose receiveDecision then issues the new epoch. A
        // close names no single recipient.
        if (!owner) options.recipient = group->owner();
        enqueueGroupPacket(m_core, signGroupPacket(m_core, std::move(body)), groupId, options);
    };
    // The mark comes off whatever the change's outcome: a leave that failed
    // must not keep the group's routes treated as gone.
    try {
        auto changing = m_core.state.change(std::move(mutation));
        co_await changing;
    } catch (...) {
        m_core.state.leaving.erase(groupId);
        throw;
    }
    m_core.state.leaving.erase(groupId);
    if (m_core.kick) m_core.kick();
}

// Changes a local setting only; no packet is queued and the epoch stays the same.
QCoro::Task<void> GroupMembership::setNotificationSettings(std::string groupId, GroupNotificationSettings settings,
                                                           Check allowed) {
    const std::string local = m_core.localId();
    const GroupRecord* found = m_core.state.committedGroups().find(groupId);
    if (found == nullptr) throw GroupAdmissionCancelled();
    // Holding a copy of the record keeps the committed version available for comparison after the
    // state has moved on.
    const GroupRecord committed = *found;
    // True while the same user is active and the group still has the manifest and signature seen
    // at the start. A membership update arriving in between changes the manifest and so cancels
    // the edit. A missing allowed callback counts as consent.
    Check check = [this, local, committed, groupId, allowed] {
        if (m_core.state.closed() || (allowed && !allowed()) || m_core.localId() != local) return false;
        const GroupRecord* live = m_core.state.tables.groups.find(groupId);
        if (live == nullptr) return false;
        const PrivateGroup& group = **live;
        return group.manifest() == committed->manifest() && group.signature() == committed->signature() &&
               group.accepted && groupListHas(group.joined, local) && m_core.permitted(group);
    };
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, settings, check]() -> QCoro::Task<void> {
        // Checked again inside the change, since the group may have gone while waiting. Passing it
        // also shows that the group exists before the result of editGroup is dereferenced.
        if (!check()) throw GroupAdmissionCancelled();
        m_core.state.editGroup(groupId)->notificationSettings = settings;
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), check);
    co_await changing;
}

}  // namespace ulvox
