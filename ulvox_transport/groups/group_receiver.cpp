/*
 * Turns the raw bytes of one incoming group packet into changes of the group state. The packet is
 * first parsed into a GroupInbound and held against its route; live control kinds then go straight
 * to a handler, while the others are applied inside one state change. There invites, joins, leaves
 * and membership frames go to the membership part, and the rest must match the group's epoch,
 * roster and author signature before their own step runs. An Outcome shared between the change and
 * its caller brings back what to announce once the change is through. Marking posts as read runs
 * as a change of its own and queues the receipts that tell the authors.
 */
#include "ulvox_transport/groups/group_receiver.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_inbound.h"
#include "ulvox_transport/groups/group_membership.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/group_stored_checks.h"
#include "ulvox_transport/groups/group_transient_controls.h"

namespace ulvox {
namespace {

// Together with the next constant this allows 120 packets per direct sender in any 60 seconds,
// counted in applyInChange whatever group or author the packets name.
constexpr std::int64_t kReceiveWindowMs = 60'000;
constexpr std::size_t kMaxSenderPackets = 120;
constexpr std::size_t kMaxReceiptField = 256;

// A key holding JSON null counts as missing here, unlike with contains(). The content checks below
// use both forms on purpose of effect: contains() refuses even an explicit null.
bool present(const ValueMap& map, std::string_view key) { return map.contains(key) && !map.get(key).isNull(); }

// An empty result stands for a missing or unusable identity. receivePost refuses a post on it,
// since no message id can then be bound to the author.
std::string publicIdOf(const PeerProfile& profile) {
    if (!profile.identity) return {};
    try {
        return MeshIdentity::publicId(*profile.identity);
    } catch (const std::exception&) {
        return {};
    }
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Message ids of one author share their first 65 characters: the token at
// the end tells most of them apart at its last character.
bool sameMessageId(const std::string& a, const std::string& b) {
    return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
}

// Null when the group holds no such post, either because it never came or because it has been
// trimmed or purged since.
GroupEntry heldEntry(const PrivateGroup& group, const std::string& id) {
    for (const auto& entry : group.messages) {
        const std::string* held = entry->get("id").text();
        if (held != nullptr && sameMessageId(*held, id)) return entry;
    }
    return nullptr;
}

}  // namespace

// Checks form only: the size is tested before any parsing, and no signature is verified here.
// packetId, groupId and author stay unset until applyInChange reads them.
GroupInbound readGroupPacket(const PeerProfile& sender, ByteView bytes) {
    if (bytes.size() > kMaxGroupPacketBytes) throw FormatError("Group packet too large");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUtf8(text)) throw FormatError(kInvalidGroupPacket);
    Value outer = parseJson(text);
    const auto* map = outer.map();
    if (map == nullptr) throw FormatError(kInvalidGroupPacket);
    GroupInbound packet;
    packet.sender = sender;
    // The body is kept as the exact text received as well as parsed. Storing and passing on a
    // packet use this text with its signature, as a body written out again could differ in bytes
    // from what the author signed.
    packet.bodyText = groupBodyText(*map, "body");
    packet.signature = groupBodyText(*map, "signature");
    Value body = parseSignedJson(packet.bodyText);
    auto* bodyMap = body.map();
    if (bodyMap == nullptr) throw FormatError(kInvalidGroupPacket);
    packet.body = std::move(*bodyMap);
    packet.kind = groupBodyText(packet.body, "kind");
    return packet;
}

QCoro::Task<void> GroupReceiver::receive(PeerProfile sender, Bytes bytes, GroupReceiveRoute route) {
    GroupInbound packet = readGroupPacket(sender, bytes);
    const ValueMap& body = packet.body;
    const std::string local = m_core.localId();
    const auto& ingress = route.gatheringIngress;
    // A gathering route excludes a tunnel route, serves the single group it was opened for and
    // must still be current; otherwise the packet is dropped as cancelled rather than malformed.
    if (ingress) {
        if (route.tunnelAdmission || body.get("group") != Value(ingress->group) || !ingress->current ||
            !ingress->current()) {
            throw GroupAdmissionCancelled();
        }
    }
    packet.viaTunnel = static_cast<bool>(route.tunnelAdmission);
    packet.fixedRoute = ingress && ingress->fixed;
    if (ingress) packet.gatheringIngress = ingress->current;
    // Tunnel and fixed routes are strictly end to end: just posts and receipts written by the
    // direct sender and addressed to this device pass. A post by A handed over by B, or one meant
    // for C, is refused.
    if (packet.viaTunnel || packet.fixedRoute) {
        if (route.tunnelAdmission && !route.tunnelAdmission()) throw GroupAdmissionCancelled();
        if ((packet.kind != "post" && packet.kind != "receipt") || body.get("author") != Value(sender.id) ||
            body.get("target") != Value(local)) {
            throw FormatError("Non-text scoped group parcel");
        }
    }
    // These two kinds never enter the state change, so they leave no seen record and count towards
    // no rate here. Without a handler they are dropped silently.
    if (packet.kind == "talkieFloor" || packet.kind == "groupLiveVideo") {
        if (!transientControls) co_return;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The bytes are parsed a second time because readGroupPacket keeps only the body and the
        // signature, while the handler takes the whole outer map.
        ValueMap outer = parseJson(text).asMap();
        Check transientIngress;
        if (ingress && packet.kind == "groupLiveVideo") transientIngress = ingress->current;
        auto handing = transientControls(std::move(sender), std::move(outer), std::move(packet.body),
                                         std::move(transientIngress));
        co_await handing;
        co_return;
    }
    auto outcome = std::make_shared<Outcome>();
    std::function<bool()> check;
    // Reactions and poll controls can lose their ground while they wait, so their check joins the
    // admission captured now with the route's own checks and a deadline learned later.
    if (packet.kind == "reaction" || packet.kind == "pollVote" || packet.kind == "pollClose") {
        const Check admission = captureGroupControlAdmission(m_core, sender, body);
        // The check holds a plain pointer because the outcome stores the check itself; a shared
        // pointer here would make the two keep each other alive for good. The mutation and this
        // coroutine own the outcome while the change runs.
        Outcome* const held = outcome.get();
        check = [this, admission, held, ingressCurrent = ingress ? ingress->current : Check{},
                 reactionCurrent = route.reactionIngressCurrent] {
            if (!admission()) return false;
            if (ingressCurrent && !ingressCurrent()) return false;
            if (reactionCurrent && !reactionCurrent()) return false;
            // No deadline is set until the packet's step has found one, so the first calls pass on
            // this point. With a deadline of 5000 the check holds at 4999 and fails at 5000.
            return !held->deadline || m_core.nowMs() < *held->deadline;
        };
        outcome->admission = check;
    } else if (ingress) {
        check = ingress->current;
    } else if (route.tunnelAdmission) {
        check = route.tunnelAdmission;
    }
    // The packet is captured by reference, which holds because this coroutine awaits the change
    // and its frame outlives the mutation. The check is asked once more first thing inside, as the
    // route may have lapsed since the call.
    std::function<QCoro::Task<void>()> mutation = [this, &packet, check, outcome]() -> QCoro::Task<void> {
        if (check && !check()) throw GroupAdmissionCancelled();
        applyInChange(packet, *outcome);
        co_return;
    };
    auto changing = m_core.state.change(std::move(mutation), check);
    co_await changing;
    // The route can also end during the change. What was applied stays applied, but nothing is
    // announced and no sending is started from here.
    if ((route.tunnelAdmission && !route.tunnelAdmission()) || (ingress && !ingress->current())) co_return;
    if (outcome->stored && m_core.inputs.onGroupMessage) {
        const GroupRecord* group = m_core.state.tables.groups.find(packet.groupId);
        // By now the post is part of the state, so an exception from the listener goes to warn
        // instead of making the receive look failed.
        try {
            if (group != nullptr) m_core.inputs.onGroupMessage(*group, outcome->stored);
        } catch (...) {
            if (m_core.inputs.warn) m_core.inputs.warn(std::current_exception());
        }
    }
    if (m_core.kick) m_core.kick();
    // The post's bytes wait for the post itself: its first block may leave
    // now rather than at the next maintenance flush.
    if (outcome->mediaPostReached && m_core.mediaPostReached) m_core.mediaPostReached();
}

// Runs inside the state change. The order matters: expired data is purged first, quarantined
// groups and blocked members are turned away before the rate is charged, and the ids read here
// serve all later steps and the announcement in receive.
void GroupReceiver::applyInChange(GroupInbound& packet, Outcome& outcome) {
    m_core.purge();
    const ValueMap& body = packet.body;
    packet.packetId = groupBodyText(body, "id");
    packet.groupId = groupBodyText(body, "group");
    packet.author = groupBodyText(body, "author");
    if (m_core.state.quarantinedGroups.contains(packet.groupId)) {
        throw StateError("Group data unavailable; recovery required");
    }
    const auto target = optionalGroupBodyText(body, "target");
    // The carrier, the author and the target are tested separately, because a packet may be
    // carried by one member for two others.
    if (m_core.blocked(packet.sender.id) || m_core.blocked(packet.author) || (target && m_core.blocked(*target))) {
        throw StateError("Blocked group member");
    }
    if (!isValidPacketId(packet.packetId)) throw FormatError("Invalid packet ID");
    const std::int64_t now = m_core.nowMs();
    auto& stamps = m_core.state.authorRateTimes[packet.sender.id];
    // A stamp aged exactly 60,000 ms is dropped, one of 59,999 ms still counts. With 120 stamps
    // left the next packet is refused and adds no stamp, so the sender gets through again as old
    // ones lapse.
    std::erase_if(stamps, [now](std::int64_t stamp) { return now - stamp >= kReceiveWindowMs; });
    if (stamps.size() >= kMaxSenderPackets) throw StateError("Member receive rate exceeded");
    stamps.push_back(now);

    PrivateGroup* group = m_core.state.editGroup(packet.groupId);
    // An invite is the one kind that may name a group not held here, so it is handed on before the
    // null test, with a null group if need be.
    if (packet.kind == "invite") {
        m_membership.receiveInvite(packet, group);
        return;
    }
    if (group == nullptr) throw FormatError("Unknown group");
    // Joins, leaves and membership frames branch off ahead of applyGroupFrame, whose test accepts
    // the current epoch and members already on the roster only.
    if (packet.kind == "join" || packet.kind == "leave") {
        m_membership.receiveDecision(packet, *group);
        return;
    }
    if (packet.kind == "membership") {
        m_membership.receiveMembership(packet, *group);
        return;
    }
    applyGroupFrame(packet, *group, outcome);
}

// The common gate for frames within a group. Sender and author may differ: the sender must be a
// current member with the same keys as on record, while the signature must be the author's, which
// lets any member carry another's parcel.
void GroupReceiver::applyGroupFrame(GroupInbound& packet, PrivateGroup& group, Outcome& outcome) {
    const ValueMap& body = packet.body;
    const auto epoch = body.get("epoch").integer();
    const PeerProfile* sender = group.member(packet.sender.id);
    const PeerProfile* author = group.member(packet.author);
    const bool authorized = epoch != nullptr && *epoch == group.epoch() && sender != nullptr &&
                            group.hasRosterEntry(sender->id) && PrivateGroup::sameKeys(*sender, packet.sender) &&
                            author != nullptr && group.hasRosterEntry(author->id) &&
                            groupPacketSignedBy(packet, *author);
    if (!authorized) throw FormatError("Unauthorized group frame");
    // A close is let through without contact permission and, as it returns here, also before the
    // test for acceptance. A group can thus be closed even if this device never accepted it.
    if (packet.kind != "close" && !m_core.permitted(group)) throw StateError("Group contact authorization required");
    if (packet.kind == "close") {
        m_membership.receiveClose(packet, group);
        return;
    }
    if (!group.accepted) throw StateError("Group has not been accepted");
    const std::string local = m_core.localId();
    // Live-only content is never carried for others: unless it is addressed to this device it ends
    // here, before a seen record or a queue entry could be made.
    packet.liveOnly = isLiveContent(body) && (body.get("noStore").isTrue() || m_core.restricted());
    if (packet.liveOnly && body.get("target") != Value(local)) throw GroupAdmissionCancelled();

    // The epoch is part of the key, so a packet id seen in epoch 4 as "g1:4:p7" does not hide the
    // same id in epoch 5.
    const std::string seenKey = packet.groupId + ":" + std::to_string(group.epoch()) + ":" + packet.packetId;
    auto& seen = m_core.state.tables.seen;
    bool remember = true;
    if (seen.contains(seenKey)) {
        // A duplicate only refreshes its seen record and queues the stored
        // receipt again: lost in a power cut, the next duplicate does both.
        m_core.state.leaveSyncToNextCommit();
        // Receipts are stored under the id of the parcel they answer, which for a post is its
        // packet id. A repeated carried post therefore finds its target's receipt, and sending
        // that again tells the carrier or author to stop.
        if (const GroupEntry* receipt = m_core.state.tables.receipts.find(packet.packetId)) {
            if (const auto* receiptPacket = (*receipt)->get("packet").map()) {
                enqueueGroupPacket(m_core, *receiptPacket, packet.groupId);
            }
        }
    } else if (packet.kind == "post") {
        remember = receivePost(packet, group, outcome);
    } else if (packet.kind == "receipt") {
        outcome.mediaPostReached = receiveReceipt(packet, group);
    } else if (packet.kind == "reaction") {
        // The step sets the deadline through this reference, and the admission check made in
        // receive reads the same field from then on.
        receiveGroupReaction(m_core, group, packet, outcome.admission, outcome.deadline);
    } else if (packet.kind == "pollVote" || packet.kind == "pollClose") {
        const auto deadline = receiveGroupPollControl(m_core, group, packet, outcome.admission);
        // Without a deadline the control leaves no seen record, so a later copy is looked at
        // afresh instead of being taken for a duplicate.
        if (!deadline) return;
        outcome.deadline = deadline;
    } else if (packet.kind == "gatheringAnnouncementProposal") {
        // Proposals count only over a current gathering route.
        if (!announcementProposal) throw GroupAdmissionCancelled();
        // The route's check is copied into the callback, which may outlive the packet. An empty
        // one counts as not current, so a proposal that came without a gathering route is never
        // admitted.
        const Check ingress = packet.gatheringIngress;
        announcementProposal(group, packet.sender, body, [ingress] { return ingress && ingress(); });
    } else {
        throw FormatError("Unknown group frame");
    }
    // A step that returned false has asked not to be remembered. Otherwise the record is made
    // anew, so a duplicate also starts a full seen lifetime from now.
    if (!remember) return;
    seen.erase(seenKey);
    seen.assign(seenKey, m_core.nowMs() + kGroupSeenLifetimeMs);
}

// Adds what the author's signed body announces, once per member; a body without the flag takes
// nothing away. Authors who have not joined are passed over, and poll support is not learned
// through a tunnel.
void GroupReceiver::learnFeatures(PrivateGroup& group, const GroupInbound& packet) {
    const bool member = groupListHas(group.joined, packet.author) && group.member(packet.author) != nullptr;
    if (!member) return;
    if (packet.body.get("supportsPrivateReactions").isTrue() && !groupListHas(group.reactionMembers, packet.author)) {
        group.reactionMembers.push_back(packet.author);
    }
    if (!packet.viaTunnel && packet.body.get("supportsGroupPolls").isTrue() && !groupListHas(group.pollMembers, packet.author)) {
        group.pollMembers.push_back(packet.author);
    }
}

// Handles a post either as a parcel to carry or as one to open. Returns false when the sequence
// was already recorded, which leaves the packet without a seen record.
bool GroupReceiver::receivePost(const GroupInbound& packet, PrivateGroup& group, Outcome& outcome) {
    const ValueMap& body = packet.body;
    const std::string local = m_core.localId();
    const std::string& messageId = groupBodyText(body, "message");
    const std::string& target = groupBodyText(body, "target");
    const PeerProfile* author = group.member(packet.author);
    const std::string authorPublicId = author != nullptr ? publicIdOf(*author) : std::string();
    // The ids are bound to each other and to the author's key: in group "g1", message "A:7" for
    // member "B" must travel as packet "g1:A:7:B", and "A" must be the author's public id. Nobody
    // can thus post under another member's message id.
    if (authorPublicId.empty() || !startsWith(messageId, authorPublicId + ":") ||
        packet.packetId != packet.groupId + ":" + messageId + ":" + target) {
        throw FormatError("Unbound group message");
    }
    // Charged to the author, not the carrier, and ahead of the split below, so carried and own
    // copies both count.
    claimGroupAuthorRate(m_core, packet.author, packet.groupId, messageId);
    if (!groupListHas(group.joined, packet.author) || group.member(target) == nullptr || !group.hasRosterEntry(target)) {
        throw FormatError("Member has not joined");
    }
    if (target != local) {
        // A carried copy lost in a power cut costs nothing: its author keeps
        // the parcel until the target's receipt, so the copy's commit leaves
        // its sync to the next one that holds something of this device's.
        m_core.state.leaveSyncToNextCommit();
        // A peer's lifetime never keeps a carried parcel longer than a day.
        const std::int64_t lifetime = std::clamp<std::int64_t>(groupBodyInteger(body, "lifetimeMs"), 0, kGroupLifetimeMs);
        // The signed text is passed on as received, since the next device checks the author's
        // signature over it. The sealed content is not opened here; expiry is counted from this
        // device's clock.
        ValueMap received;
        received.append("body", packet.bodyText);
        received.append("signature", packet.signature);
        GroupEnqueueOptions options;
        options.expiresAt = m_core.nowMs() + lifetime;
        enqueueGroupPacket(m_core, received, packet.groupId, options);
        learnFeatures(group, packet);
        return true;
    }
    const std::int64_t sequence = groupBodyInteger(body, "sequence");
    // An already recorded sequence means the content is not opened again. If the post is still
    // held, its present state is reported once more, as the earlier receipt may not have arrived;
    // if it is gone, nothing is sent.
    if (!recordGroupSequence(group, packet.author, sequence)) {
        if (const GroupEntry held = heldEntry(group, messageId)) {
            queueGroupReceipt(m_core, group, packet.packetId, messageId, packet.author,
                              held->get("read").isTrue() ? "read" : "delivered", packet.liveOnly);
        }
        return false;
    }
    if (!m_core.inputs.identity) throw StateError("Group identity unavailable");
    // The sealing context is rebuilt from group, epoch and packet id, the values already tested
    // above, and not read from the content.
    const std::string opened = SealedPayload::open(*m_core.inputs.identity, groupBodyMap(body, "sealed"),
                                                   groupPostContext(packet.groupId, group.epoch(), packet.packetId));
    Value decoded = parseJson(opened);
    const auto* contentMap = decoded.map();
    if (contentMap == nullptr) throw FormatError("Invalid group content");
    const ValueMap& content = *contentMap;

    // The two routes differ on an explicit null: a tunnel lets "attachment": null pass, a fixed
    // route refuses the key altogether.
    if ((packet.viaTunnel && present(content, "attachment")) || (packet.fixedRoute && content.contains("attachment"))) {
        throw FormatError("Group attachment requires its own route");
    }
    const Value& attachmentValue = content.get("attachment");
    const auto* attachmentMap = attachmentValue.map();
    // Only version 1 is parsed and checked. Another version is stored as it came, and its presence
    // alone keeps the post from counting as plain text.
    const bool knownAttachment = attachmentMap != nullptr && attachmentMap->get("version") == Value(1);
    if (knownAttachment) {
        const GroupAttachment attachment = GroupAttachment::fromJson(*attachmentMap);
        // An Opus transfer must be the one named at the end of the message id, so that an offer
        // cannot be attached to a different post.
        if (attachment.talkieOpus() && !endsWith(messageId, ":" + attachment.talkieOpus()->transferId())) {
            throw FormatError("Group Opus offer does not bind the post");
        }
    }
    const Value& contentType = content.get("contentType");
    const bool textType = contentType.isNull() || contentType == Value("text");
    // A known attachment stands alone with its text. For sosUpdate, arrival and express even a
    // null key is a conflict, while a null location is tolerated.
    if (knownAttachment && (!textType || content.get("sos").isTrue() || content.get("safety").isTrue() ||
                            content.contains("sosUpdate") || content.contains("arrival") || present(content, "location") ||
                            content.contains("express"))) {
        throw FormatError("Conflicting group attachment");
    }
    const bool meeting = contentType == Value("meeting");
    const bool sos = content.get("sos").isTrue() && textType;
    std::optional<SharedLocation> location;
    // A location is read only for a meeting or an SOS. On any other post it is not stored, yet its
    // presence still rules out an update and plain text handling.
    if (meeting || sos) location = SharedLocation::tryParse(content.get("location"));
    std::optional<ArrivalCheckIn> arrival;
    if (textType) arrival = ArrivalCheckIn::tryParse(content.get("arrival"));
    std::optional<AuthorUpdate> update;
    // An SOS update is taken only from an otherwise ordinary text; combined with an SOS, an
    // arrival, a location or a safety mark it is ignored and the post itself is kept.
    if (textType && !sos && !arrival && !present(content, "location") && !content.get("safety").isTrue()) {
        update = AuthorUpdate::tryParse(content.get("sosUpdate"));
    }
    const auto* text = content.get("text").text();
    // The sealed content must repeat the message id, which ties it to the signed outer body. Text
    // that is blank after trimming is refused even when an attachment comes with it.
    const bool contentValid = packet.packetId == packet.groupId + ":" + messageId + ":" + local &&
                              content.get("message") == Value(messageId) && text != nullptr &&
                              !trimGroupText(*text).empty() && (textType || meeting) && text->size() <= kMaxGroupTextBytes;
    if (!contentValid) throw FormatError("Invalid group content");
    learnFeatures(group, packet);

    // Replies, mentions and polls depend on this one test, so special posts cannot carry them.
    const bool plainText = textType && !present(content, "attachment") && !content.get("sos").isTrue() &&
                           !content.get("safety").isTrue() && !present(content, "sosUpdate") &&
                           !present(content, "arrival") && !present(content, "location");
    std::optional<std::string> replyTo;
    // A malformed quote, or a post quoting itself, costs only the reply link; the post is still
    // stored.
    if (const auto* quoted = content.get("replyTo").text();
        quoted != nullptr && isMessageIdForm(*quoted) && *quoted != messageId && plainText) {
        replyTo = *quoted;
    }
    std::vector<GroupMention> mentions;
    if (plainText && !content.contains("express")) {
        mentions = groupMentions(m_core, group, packet.author, *text, content.get("mentions"));
    }
    std::optional<GroupPoll> poll;
    // A poll needs the announcement in the signed body, and for express, replyTo and mentions even
    // a null key rules it out. A post failing this is kept as plain text without a poll.
    if (!packet.viaTunnel && body.get("supportsGroupPolls").isTrue() && isMessageIdForm(messageId) &&
        GroupPoll::acceptsQuestion(*text) && plainText && !content.contains("express") &&
        !content.contains("replyTo") && !content.contains("mentions")) {
        poll = GroupPoll::parse(content.get("poll"));
    }

    // A post can be held although its sequence was new. Then no second entry is made and nothing
    // is announced; only the receipt below goes out.
    GroupEntry held = heldEntry(group, messageId);
    if (!held) {
        const std::int64_t now = m_core.nowMs();
        ValueMap entry;
        entry.append("id", messageId);
        entry.append("author", packet.author);
        entry.append("authorName", author->name);
        entry.append("groupName", group.name());
        // Kept on the entry so that markRead can later queue the read receipt as live-only too.
        if (packet.liveOnly) entry.append("noStore", true);
        entry.append("text", *text);
        if (replyTo) entry.append("replyTo", *replyTo);
        if (!mentions.empty()) {
            Value::List wire;
            for (const auto& mention : mentions) wire.push_back(mention.toWire());
            entry.append("mentions", Value(std::move(wire)));
            entry.append("mentionEpoch", group.epoch());
        }
        if (poll) {
            // The epoch is stored beside the poll because receiveReceipt treats a poll question of
            // the current epoch more strictly than other posts.
            entry.append("poll", poll->toWire());
            entry.append("pollEpoch", group.epoch());
        }
        const auto* express = content.get("express").integer();
        if (express != nullptr && textType && !sos && !update && !content.get("safety").isTrue() && !arrival) {
            entry.append("express", *express);
        }
        entry.append("contentType", meeting ? "meeting" : "text");
        if (content.contains("attachment")) entry.append("attachment", attachmentValue);
        if (location) entry.append("location", location->toJson());
        if (sos) entry.append("sos", true);
        if (update) entry.append("sosUpdate", update->toJson());
        if (content.get("safety").isTrue() && textType) entry.append("safety", true);
        if (arrival) entry.append("arrival", arrival->toJson());
        // Time and expiry come from this device's clock, so a sender's wrong clock cannot lengthen
        // or shorten how long the post stays.
        entry.append("time", now);
        entry.append("expires", now + kGroupLifetimeMs);
        entry.append("sequence", groupBodyInteger(body, "sequence"));
        entry.append("status", Value(ValueMap{}));
        entry.append("read", false);
        held = std::make_shared<const ValueMap>(std::move(entry));
        group.messages.push_back(held);
        // Both lines pass the id of the SOS post, once when the SOS arrives and once when an
        // update to it does, so either may come first. The new entry has to be in group.messages
        // before this.
        if (sos) applyGroupSosUpdates(m_core, group, messageId);
        if (update) applyGroupSosUpdates(m_core, group, update->reference);
        outcome.stored = held;
        trimGroupMessages(group, now);
        // The steps above may have replaced the entry, so it is looked up again. If trimming
        // removed it, the old pointer stays valid and the receipt can still be written from it.
        if (const GroupEntry kept = heldEntry(group, messageId)) held = kept;
    }
    queueGroupReceipt(m_core, group, packet.packetId, messageId, packet.author,
                      held->get("read").isTrue() ? "read" : "delivered", packet.liveOnly);
    return true;
}

// Takes a receipt for an own post or for one carried for another author. Returns true only if it
// changed the status of an own post with an attachment, so that repeats do not start its media
// again.
bool GroupReceiver::receiveReceipt(const GroupInbound& packet, PrivateGroup& group) {
    const ValueMap& body = packet.body;
    const auto* message = body.get("message").text();
    const auto* parcel = body.get("parcel").text();
    const auto* status = body.get("status").text();
    // The parcel must be the one sent to the receipt's author: a receipt by "B" for message "A:7"
    // in "g1" has to name "g1:A:7:B". A member can therefore confirm only parcels addressed to
    // itself.
    const bool valid = groupListHas(group.joined, packet.author) && message != nullptr && !message->empty() &&
                       message->size() <= kMaxReceiptField && message->find('|') == std::string::npos &&
                       parcel != nullptr && parcel->size() <= kMaxReceiptField &&
                       parcel->find('|') == std::string::npos &&
                       *parcel == packet.groupId + ":" + *message + ":" + packet.author && status != nullptr &&
                       (*status == "delivered" || *status == "read");
    if (!valid) throw FormatError("Invalid group receipt");
    const std::string local = m_core.localId();
    GroupEntry own;
    for (const auto& entry : group.messages) {
        if (entry->get("id") == Value(*message) && entry->get("author") == Value(local)) own = entry;
    }
    // For an own poll question of the current epoch the receipt must be addressed to this device;
    // for other posts a different target is accepted.
    if (own && own->get("pollEpoch") == Value(group.epoch()) && body.get("target") != Value(local)) {
        throw FormatError("Unbound poll question receipt");
    }
    learnFeatures(group, packet);
    // The same parcel id keys the queue and the receipts: the waiting post is removed, and the
    // receipt stored under that id is what a later duplicate of the post finds.
    m_core.state.tables.queue.erase(*parcel);
    ValueMap received;
    received.append("body", packet.bodyText);
    received.append("signature", packet.signature);
    ValueMap record;
    record.append("packet", received);
    record.append("expires", m_core.nowMs() + kGroupLifetimeMs);
    m_core.state.tables.receipts.assign(*parcel, std::make_shared<const ValueMap>(std::move(record)));
    bool reached = false;
    // A receipt of another author's post is carried on, and what it drops
    // here is a carried copy: lost in a power cut, the copy goes once more
    // and its target answers it as a duplicate. Only a receipt of an own
    // post changes what the author shows.
    if (!own) m_core.state.leaveSyncToNextCommit();
    if (own) {
        const auto* statuses = own->get("status").map();
        const Value* current = statuses != nullptr ? statuses->find(std::string_view(packet.author)) : nullptr;
        // Status only moves forward: "read" is final, so a late "delivered" changes nothing, and a
        // member without a status on this post gets none. "delivered" followed by "read" becomes
        // "read".
        if (current != nullptr && *current != Value("read") && *current != Value(*status)) {
            reached = own->get("attachment").isMap();
            // Held entries are const and shared, so the status map is copied, changed and put back
            // through editMessage.
            ValueMap copy = *statuses;
            copy.set(packet.author, *status);
            ValueMap& edited = m_core.state.editMessage(group, own);
            edited.set("status", Value(std::move(copy)));
        }
    }
    // The receipt travels on towards other members even when it was for an own post; a live-only
    // one stays here.
    if (!packet.liveOnly) enqueueGroupPacket(m_core, received, packet.groupId);
    return reached;
}

// Without a list of ids each unread post of others is marked; an empty list marks none. Own posts
// and gathering announcements are left out.
QCoro::Task<void> GroupReceiver::markRead(std::string groupId, Check canAdmit,
                                          std::optional<std::vector<std::string>> messageIds) {
    std::function<QCoro::Task<void>()> mutation = [this, &groupId, canAdmit, &messageIds]() -> QCoro::Task<void> {
        if (canAdmit && !canAdmit()) throw GroupAdmissionCancelled();
        // Looked up and tested for permission before editGroup, so an unknown or unpermitted group
        // ends quietly with nothing edited.
        const GroupRecord* live = m_core.state.tables.groups.find(groupId);
        if (live == nullptr || !m_core.permitted(**live)) co_return;
        PrivateGroup* group = m_core.state.editGroup(groupId);
        const std::string local = m_core.localId();
        // Posts are gathered first and edited afterwards, so the loop does not walk
        // group->messages while editMessage works on it.
        std::vector<GroupEntry> reading;
        for (const auto& entry : group->messages) {
            const auto* id = entry->get("id").text();
            if (id == nullptr || entry->get("author") == Value(local) || entry->get("read").isTrue() ||
                entry->get("gatheringAnnouncement").isTrue()) {
                continue;
            }
            if (messageIds && !groupListHas(*messageIds, *id)) continue;
            reading.push_back(entry);
        }
        for (const auto& entry : reading) {
            const std::string id = entry->get("id").asText();
            const auto* author = entry->get("author").text();
            // The post is marked read in any case, but an author who is blocked, or a group not
            // yet accepted, gets no receipt.
            if (group->accepted && author != nullptr && !m_core.blocked(*author)) {
                // Rebuilds the id under which the post came to this device, the same group,
                // message and target form that receivePost demands.
                queueGroupReceipt(m_core, *group, groupId + ":" + id + ":" + local, id, *author, "read",
                                  entry->get("noStore").isTrue());
            }
            m_core.state.editMessage(*group, entry).set("read", true);
        }
    };
    auto changing = m_core.state.change(std::move(mutation), canAdmit);
    co_await changing;
    if (m_core.kick) m_core.kick();
}

}  // namespace ulvox
