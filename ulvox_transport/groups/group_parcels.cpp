/*
 * Builds, signs and queues a group's packets, and brings stored messages and queue entries in line
 * with the group's present epoch and roster. A body map becomes JSON text and is signed in
 * signGroupPacket; enqueueGroupPacket then parses that text again, makes room and files the packet
 * under its ID. Queue, receipts and rate claims live in the engine state shared through the core.
 * Functions that change stored messages gather their edits first and apply them after the loop, so
 * group.messages is not edited while it is being walked.
 */
#include "ulvox_transport/groups/group_parcels.h"

#include <algorithm>
#include <map>
#include <regex>
#include <vector>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_replay_window.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_routes.h"
#include "ulvox_transport/groups/group_stored_checks.h"

namespace ulvox {
namespace {

constexpr std::int64_t kRateWindowMs = 60'000;
// The limit holds for an author over all groups together, within one window of 60,000 ms.
constexpr std::size_t kMaxAuthorMessages = 30;
constexpr std::size_t kMaxRateClaims = 2048;

const std::string* textOf(const ValueMap& map, std::string_view key) { return map.get(key).text(); }

// A missing kind reads as an empty string, which matches no known kind, so callers can compare
// without a null check.
std::string kindOf(const ValueMap& body) {
    const auto* kind = textOf(body, "kind");
    return kind == nullptr ? std::string() : *kind;
}

}  // namespace

// Members come in roster order, not in the order of the member list. A commitment that fits no
// known member is skipped, so the result can be shorter than the roster. The pointers lead into
// the group, which must outlive them.
std::vector<const PeerProfile*> groupRosterMembers(const PrivateGroup& group) {
    std::vector<const PeerProfile*> out;
    const auto roster = group.rosterCommitments();
    if (!roster) return out;
    for (const auto& commitment : *roster) {
        for (const auto& member : group.members()) {
            if (PrivateGroup::memberCommitment(group.id(), member) == commitment) {
                out.push_back(&member);
                break;
            }
        }
    }
    return out;
}

namespace {

// The sealed content of a post rebuilt from its stored entry.
ValueMap contentOfEntry(const ValueMap& entry) {
    ValueMap content;
    content.append("message", entry.get("id"));
    content.append("text", entry.get("text"));
    // Optional fields are left out when absent or of the wrong type, not written as null, so the
    // content carries just what the entry really holds.
    if (entry.get("replyTo").isText()) content.append("replyTo", entry.get("replyTo"));
    if (entry.get("express").isInteger()) content.append("express", entry.get("express"));
    content.append("contentType", entry.get("contentType").isText() ? entry.get("contentType") : Value("text"));
    if (entry.contains("attachment")) content.append("attachment", entry.get("attachment"));
    if (entry.get("safety").isTrue()) content.append("safety", true);
    if (entry.get("sos").isTrue()) content.append("sos", true);
    for (const char* key : {"sosUpdate", "arrival", "location"}) {
        if (entry.contains(key)) content.append(key, entry.get(key));
    }
    return content;
}

}  // namespace

// Works on bytes and strips ASCII white space alone; inner spaces stay. For "  a b " the first
// kept index is 2 and the last is 4, so substr(2, 3) gives "a b". Text of nothing but white space
// becomes empty.
std::string trimGroupText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

bool groupListHas(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The body is stored as JSON text inside the packet. An entry without that text, with text that
// does not parse, or with JSON that is not a map gives no body instead of an error, so scans of
// the queue can go on past it.
std::optional<ValueMap> queuedPacketBody(const ValueMap& entry) {
    const auto* packet = entry.get("packet").map();
    const auto* body = packet == nullptr ? nullptr : packet->get("body").text();
    if (body == nullptr) return std::nullopt;
    try {
        Value value = parseJson(*body);
        if (auto* map = value.map()) return std::move(*map);
    } catch (const Error&) {
    }
    return std::nullopt;
}

// signGroupPacket also uses this list to choose which kinds get noStore while the core is
// restricted, so adding a kind here changes what is signed.
bool isLiveContentKind(std::string_view kind) {
    return kind == "post" || kind == "receipt" || kind == "reaction" || kind == "pollVote" || kind == "pollClose";
}

bool isLiveContent(const ValueMap& body) {
    const auto* kind = textOf(body, "kind");
    return kind != nullptr && isLiveContentKind(*kind);
}

bool isMembershipKind(std::string_view kind) {
    return kind == "invite" || kind == "join" || kind == "leave" || kind == "close" || kind == "membership";
}

// Post parcel IDs are made of group, message and member ID joined by colons, so the length limit
// applies to all three together. enqueueGroupPacket answers false with a FormatError.
bool isValidPacketId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxGroupPacketIdLength && id.find('|') == std::string_view::npos;
}

bool isMessageIdForm(std::string_view id) {
    // The pattern is compiled once, on the first call, and regex_match requires the whole ID to
    // fit it, not just a part.
    static const std::regex pattern{std::string(kMessageIdPattern)};
    return std::regex_match(id.begin(), id.end(), pattern);
}

// The body stays a string within the packet's JSON, so reading the packet back yields the exact
// text that was signed.
Bytes groupPacketBytes(const ValueMap& packet) { return toBytes(toJsonText(Value(packet))); }

// The checks run from most to least urgent and the first match wins: a post with both sos and
// safety is an emergency. Express raises a post only at the value 1; with 2 and nothing else it
// stays an ordinary message.
TransmissionPriority groupPostPriority(const ValueMap& payload) {
    if (payload.get("sos").isTrue()) return TransmissionPriority::emergency;
    if (payload.get("sosUpdate").isMap()) return TransmissionPriority::emergency;
    if (payload.get("safety").isTrue()) return TransmissionPriority::control;
    const auto* express = payload.get("express").integer();
    if ((express != nullptr && *express == 1) || payload.get("arrival").isMap()) return TransmissionPriority::control;
    return TransmissionPriority::message;
}

// Cuts a stored entry down to the fields groupPostPriority looks at, so a post queued again is
// ranked by the same rules.
ValueMap groupPostPriorityPayload(const ValueMap& entry) {
    ValueMap payload;
    if (entry.get("sos").isTrue()) payload.append("sos", true);
    if (const auto* update = entry.get("sosUpdate").map()) {
        ValueMap reduced;
        reduced.append("ref", update->get("ref"));
        reduced.append("status", update->get("status"));
        payload.append("sosUpdate", Value(std::move(reduced)));
    }
    if (entry.get("safety").isTrue()) payload.append("safety", true);
    // Express counts for ordinary posts alone. A meeting stored with express 1 gets no express
    // field here and so ends at message priority.
    const bool ordinary = !entry.get("sos").isTrue() && !entry.get("safety").isTrue() && !entry.contains("sosUpdate") &&
                          !entry.contains("arrival") && entry.get("contentType") != Value("meeting");
    if (ordinary && entry.get("express").isInteger()) payload.append("express", entry.get("express"));
    if (entry.get("arrival").isMap()) payload.append("arrival", entry.get("arrival"));
    return payload;
}

std::string groupPostContext(std::string_view groupId, std::int64_t epoch, std::string_view parcelId) {
    // Group g1, epoch 4 and parcel g1:m1:bob give "g1:4:g1:m1:bob". As the epoch is part of the
    // context, a post must be sealed anew when the epoch changes, even though its parcel ID stays
    // the same.
    return std::string(groupId) + ":" + std::to_string(epoch) + ":" + std::string(parcelId);
}

// Fields have to be in the body before it is turned into text, because the signature covers that
// text and the packet carries it unchanged.
ValueMap signGroupPacket(const GroupEngineCore& core, ValueMap body, std::optional<std::int64_t> remainingMs) {
    const std::string kind = kindOf(body);
    // Callers may have set noStore already, as queueGroupReceipt and refreshGroupParcels do, so it
    // is added only when absent.
    if (isLiveContentKind(kind) && core.restricted() && !body.contains("noStore")) body.append("noStore", true);
    if (kind == "post" || kind == "receipt") {
        body.append("supportsPrivateReactions", true);
        body.append("supportsGroupPolls", true);
    }
    body.append("createdAt", isoTimeText(core.now()));
    // A post signed again passes the time it has left, so a new signature does not prolong its
    // life; without a value the full group lifetime applies.
    body.append("lifetimeMs", remainingMs.value_or(kGroupLifetimeMs));
    std::string text = toJsonText(Value(body));
    if (!core.inputs.identity) throw StateError("Group identity unavailable");
    std::string signature = core.inputs.identity->sign(text);
    ValueMap packet;
    packet.append("body", std::move(text));
    packet.append("signature", std::move(signature));
    return packet;
}

namespace {

// The author of a queue entry's packet when it reads; none for an entry
// that does not (kept as the device's own: it is never evicted).
std::optional<std::string> queuedAuthor(GroupEngineCore& core, const GroupEntry& entry) {
    const auto body = core.state.packetBody(entry);
    const std::string* author = body ? textOf(*body, "author") : nullptr;
    if (author == nullptr) return std::nullopt;
    return *author;
}

// Makes room for one entry by `author` in `groupId`; false when none can
// be made (the queue holds only the device's own work).
bool makeGroupQueueRoom(GroupEngineCore& core, const std::string& author, const std::string& groupId) {
    // Three limits are tried in order: entries carried for this author, entries carried for this
    // group, then the queue as a whole. At most one entry is dropped per call. This device's own
    // packets are exempt from the first two limits.
    auto& queue = core.state.tables.queue;
    const std::string local = core.localId();
    const bool own = author == local;
    std::map<std::string, std::size_t> carried;
    std::map<std::string, std::size_t> carriedInGroup;
    std::size_t inGroup = 0;
    for (const auto& [key, entry] : queue) {
        const auto by = queuedAuthor(core, entry);
        // Own entries and those without a readable author are left out of the counts, which also
        // keeps them from being chosen for removal.
        if (!by || *by == local) continue;
        ++carried[*by];
        if (entry->get("group") == Value(groupId)) {
            ++carriedInGroup[*by];
            ++inGroup;
        }
    }
    const auto busiest = [](const std::map<std::string, std::size_t>& counts) {
        std::optional<std::string> most;
        std::size_t held = 0;
        for (const auto& [name, count] : counts) {
            // The strict comparison settles ties by map order: with ann and bob at 3 each, ann is
            // picked. No counts at all give no name.
            if (count > held) {
                held = count;
                most = name;
            }
        }
        return most;
    };
    std::optional<std::string> from;
    bool sameGroup = false;
    // The lookup may add the author with a count of 0. That does no harm, as busiest needs a count
    // above 0 to pick a name.
    if (!own && carried[author] >= GroupEngineState::kMaxCarriedPerAuthor) {
        // An author at the limit pays with their own oldest entry, so one busy author cannot push
        // out the packets of others.
        from = author;
    } else if (!own && inGroup >= GroupEngineState::kMaxCarriedPerGroup) {
        from = busiest(carriedInGroup);
        sameGroup = true;
    } else if (queue.size() >= GroupEngineState::kMaxQueue) {
        from = busiest(carried);
    } else {
        return true;
    }
    if (!from) return false;
    // The queue keeps insertion order: the first match is the oldest.
    std::optional<std::string> victim;
    for (const auto& [key, entry] : queue) {
        // An entry without a readable author compares unequal to the chosen name and is passed
        // over.
        if (queuedAuthor(core, entry) != from) continue;
        if (sameGroup && entry->get("group") != Value(groupId)) continue;
        victim = key;
        break;
    }
    if (!victim) return false;
    queue.erase(*victim);
    return queue.size() < GroupEngineState::kMaxQueue;
}

}  // namespace

// Counts what the device holds for others. An entry whose author cannot be read counts as its own,
// as it does when room is made.
std::size_t carriedGroupQueueEntries(GroupEngineCore& core) {
    const std::string local = core.localId();
    std::size_t count = 0;
    for (const auto& [key, entry] : core.state.tables.queue) {
        const auto by = queuedAuthor(core, entry);
        if (by && *by != local) ++count;
    }
    return count;
}

void enqueueGroupPacket(GroupEngineCore& core, const ValueMap& packet, const std::string& groupId,
                        const GroupEnqueueOptions& options) {
    const auto* bodyText = packet.get("body").text();
    std::optional<ValueMap> body;
    if (bodyText != nullptr) {
        // Unlike in queuedPacketBody, a parse error is not caught here but reaches the caller, and
        // nothing is queued.
        Value decoded = parseJson(*bodyText);
        if (auto* map = decoded.map()) body = std::move(*map);
    }
    const std::string* id = body ? textOf(*body, "id") : nullptr;
    if (id == nullptr || !isValidPacketId(*id)) throw FormatError("Invalid packet ID");
    auto& queue = core.state.tables.queue;
    // A packet ID already queued keeps its first packet and the call ends quietly. This comes
    // before room is made, so a repeat evicts nothing.
    if (queue.contains(*id)) return;
    const std::string* author = textOf(*body, "author");
    // A body without an author is treated as this device's own work.
    if (!makeGroupQueueRoom(core, author ? *author : core.localId(), groupId)) throw StateError("Group queue full");
    const std::string kind = kindOf(*body);
    const TransmissionPriority priority =
        options.priority.value_or(kind == "receipt" ? TransmissionPriority::control : TransmissionPriority::message);
    ValueMap entry;
    // The order number and priority sit beside the packet, not in its body, so they are local
    // notes that the signature does not cover.
    entry.append("_localQueueOrder", ++core.state.localQueueOrder);
    entry.append("_localPriority", std::string(transmissionPriorityName(priority)));
    entry.append("packet", packet);
    entry.append("group", groupId);
    entry.append("recipient", options.recipient ? Value(*options.recipient) : Value());
    if (kind == "reaction") entry.append("reaction", true);
    if (kind == "pollVote" || kind == "pollClose") entry.append("pollControl", true);
    if (options.reactionReference) entry.append("reactionReference", *options.reactionReference);
    if (options.recipientProfile) entry.append("recipientProfile", Value(options.recipientProfile->toJson()));
    const auto* lifetime = body->get("lifetimeMs").integer();
    // An explicit expiry wins. Otherwise the signed lifetime counts from now: at 1,000 with a
    // lifetime of 500 the entry expires at 1,500, and with no lifetime it expires at once.
    entry.append("expires", options.expiresAt.value_or(core.nowMs() + (lifetime != nullptr ? *lifetime : 0)));
    entry.append("sent", Value(ValueMap{}));
    queue.assign(*id, std::make_shared<const ValueMap>(std::move(entry)));
}

// The signed receipt goes to two places: the receipts table under the parcel ID, where a newer one
// replaces the older, and the queue under a fresh token of its own.
void queueGroupReceipt(GroupEngineCore& core, const PrivateGroup& group, const std::string& parcelId,
                       const std::string& messageId, const std::string& target, const std::string& status,
                       bool noStore) {
    ValueMap body;
    body.append("id", newToken());
    body.append("kind", "receipt");
    body.append("group", group.id());
    body.append("epoch", group.epoch());
    body.append("author", core.localId());
    body.append("target", target);
    body.append("parcel", parcelId);
    body.append("message", messageId);
    body.append("status", status);
    if (noStore) body.append("noStore", true);
    ValueMap packet = signGroupPacket(core, std::move(body));
    ValueMap record;
    record.append("packet", packet);
    record.append("expires", core.nowMs() + kGroupLifetimeMs);
    core.state.tables.receipts.assign(parcelId, std::make_shared<const ValueMap>(std::move(record)));
    enqueueGroupPacket(core, packet, group.id());
}

void claimGroupAuthorRate(GroupEngineCore& core, const std::string& author, const std::string& groupId,
                          const std::string& messageId) {
    const std::int64_t now = core.nowMs();
    auto& claims = core.state.authorRateClaims;
    // An entry is gone once it is exactly one window old: a claim made at 1,000 ms no longer
    // counts at 61,000 ms.
    std::erase_if(claims, [now](const auto& claim) { return now - claim.second >= kRateWindowMs; });
    // Claims leave in the order they came: their order goes with them, or
    // it would keep one key of every message the engine ever counted.
    auto& order = core.state.authorRateClaimOrder;
    while (!order.empty() && !claims.contains(order.front())) order.pop_front();
    // The key names the message, not the parcel, so several parcels of one message cost its author
    // a single claim.
    const std::string key = groupId + ":" + author + ":" + messageId;
    // This comes before the limit is tested, so a message already counted still passes when its
    // author has used up the window.
    if (claims.contains(key)) return;
    auto& times = core.state.authorRateTimes["author:" + author];
    std::erase_if(times, [now](std::int64_t time) { return now - time >= kRateWindowMs; });
    // A refused message leaves neither a time nor a claim behind, so it can be tried again once
    // older times have left the window. The 31st new message within 60,000 ms is the first to be
    // refused.
    if (times.size() >= kMaxAuthorMessages) throw StateError("Group author rate exceeded");
    times.push_back(now);
    claims.emplace(key, now);
    core.state.authorRateClaimOrder.push_back(key);
    // The bound drops the oldest claims but not the author's times. A message whose claim was
    // dropped would be counted afresh if it came again.
    while (claims.size() > kMaxRateClaims && !core.state.authorRateClaimOrder.empty()) {
        claims.erase(core.state.authorRateClaimOrder.front());
        core.state.authorRateClaimOrder.pop_front();
    }
}

// Each author has a separate replay window, stored in the group. When advance refuses the sequence
// the stored window stays as it was and the caller gets false; an author without a window starts
// from none.
bool recordGroupSequence(PrivateGroup& group, const std::string& author, std::int64_t sequence) {
    const Value* existing = group.replayWindows.find(author);
    const ValueMap* window = existing == nullptr ? nullptr : existing->map();
    auto advanced = GroupReplayWindow::advance(window, sequence);
    if (!advanced) return false;
    group.replayWindows.set(author, Value(std::move(*advanced)));
    return true;
}

// Ends the wait for attachment recipients who can no longer be served, on this device's own
// messages. With all set, each pending recipient fails, whether still a member or not.
void retireAttachmentRecipients(GroupEngineCore& core, PrivateGroup& group, bool all) {
    const std::string local = core.localId();
    std::vector<std::pair<GroupEntryMap, ValueMap>> replaced;
    for (const auto& entry : group.messages) {
        if (entry->get("author") != Value(local)) continue;
        const auto* statuses = entry->get("attachmentStatus").map();
        if (statuses == nullptr) continue;
        ValueMap copy = *statuses;
        bool changed = false;
        for (auto& [member, status] : copy) {
            // Only pending recipients can fail here; any other status is kept.
            if (status != Value("pending") || !member.isText()) continue;
            const std::string& id = *member.text();
            const bool gone = all || !groupListHas(group.joined, id) || group.member(id) == nullptr ||
                              !group.hasRosterEntry(id) || core.blocked(id);
            if (!gone) continue;
            status = Value("failed");
            changed = true;
        }
        if (!changed) continue;
        ValueMap edited = *entry;
        edited.set("attachmentStatus", Value(std::move(copy)));
        replaced.emplace_back(entry, std::move(edited));
    }
    for (auto& item : replaced) core.state.editMessage(group, item.first) = std::move(item.second);
}

// Looks for the update among the messages already stored, so it does not matter whether the SOS
// post or its update came first.
void applyGroupSosUpdates(GroupEngineCore& core, PrivateGroup& group, const std::string& postId) {
    std::vector<std::pair<GroupEntryMap, ValueMap>> replaced;
    for (const auto& entry : group.messages) {
        if (entry->get("id") != Value(postId) || !entry->get("sos").isTrue()) continue;
        const auto* final = entry->get("sosFinalStatus").text();
        // A final status other than "info" is settled and not replaced, so running this again
        // changes nothing.
        if (entry->contains("sosFinalStatus") && (final == nullptr || *final != "info")) continue;
        for (const auto& other : group.messages) {
            const auto update = AuthorUpdate::tryParse(other->get("sosUpdate"));
            if (!update || update->status == AuthorUpdateStatus::info || update->reference != postId) continue;
            // Only the author of the SOS post can end it; an update by another member is passed
            // over.
            if (other->get("author") != entry->get("author")) continue;
            ValueMap copy = *entry;
            copy.set("sosFinalStatus", std::string(authorUpdateStatusName(update->status)));
            copy.set("sosFinalAt", other->get("time"));
            replaced.emplace_back(entry, std::move(copy));
            // The first fitting update in message order wins, and later ones are not looked at.
            break;
        }
    }
    for (auto& item : replaced) core.state.editMessage(group, item.first) = std::move(item.second);
}

void dropGroupQueue(GroupEngineCore& core, const std::string& groupId) {
    core.state.tables.queue.eraseIf(
        [&groupId](const auto& item) { return item.second->get("group") == Value(groupId); });
}

// The order of the steps matters. Content bound to an epoch is removed first, even for a group
// that is not permitted; then the old packets leave the queue, and last each pending post is
// sealed, signed and queued for the present epoch.
void refreshGroupParcels(GroupEngineCore& core, PrivateGroup& group) {
    const std::string groupId = group.id();
    // An announcement whose author stopped organizing is no longer kept.
    if (group.currentAnnouncement && group.currentAnnouncement->contains("wire")) {
        const auto active = activeGatheringAnnouncement(group, core.nowMs());
        if (!active || !gatheringOrganizerOf(group, active->author())) group.currentAnnouncement.reset();
    }
    retireAttachmentRecipients(core, group, false);
    constexpr const char* kEpochBound[] = {"reactions", "mentions", "mentionEpoch", "poll",
                                           "pollEpoch", "pollVotes", "pollClosed"};
    std::vector<std::pair<GroupEntryMap, ValueMap>> stripped;
    for (const auto& entry : group.messages) {
        if (!entry->contains("reactions") && !entry->contains("mentions") && !entry->contains("poll")) continue;
        ValueMap copy = *entry;
        // The fields go together, so no vote or mention epoch stays behind without the poll or
        // list it belongs to.
        for (const char* key : kEpochBound) copy.erase(key);
        stripped.emplace_back(entry, std::move(copy));
    }
    for (auto& item : stripped) core.state.editMessage(group, item.first) = std::move(item.second);

    auto& queue = core.state.tables.queue;
    // The matching queue entries go too, or reactions and votes just stripped from the messages
    // would still be sent.
    queue.eraseIf([&core, &groupId](const auto& item) {
        if (item.second->get("group") != Value(groupId)) return false;
        const auto body = core.state.packetBody(item.second);
        const std::string kind = body ? kindOf(*body) : std::string();
        return kind == "reaction" || kind == "pollVote" || kind == "pollClose";
    });
    // Without permission nothing is sealed again, and posts already queued stay where they are.
    if (!core.permitted(group)) return;
    // All but readable invites must go before the loop below: parcel IDs do not change with the
    // epoch, and enqueueGroupPacket ignores an ID it already holds, so an old post would keep out
    // its new version. Receipts and membership packets go as well, so those meant for the new
    // epoch have to be queued after this call.
    queue.eraseIf([&core, &groupId](const auto& item) {
        if (item.second->get("group") != Value(groupId)) return false;
        const auto body = core.state.packetBody(item.second);
        return !body || kindOf(*body) != "invite";
    });

    const std::string local = core.localId();
    const std::int64_t now = core.nowMs();
    std::vector<std::pair<GroupEntryMap, ValueMap>> updated;
    for (const auto& entry : group.messages) {
        if (entry->get("author") != Value(local) || entry->get("gatheringAnnouncement").isTrue()) continue;
        const auto* statuses = entry->get("status").map();
        const auto* messageId = entry->get("id").text();
        if (statuses == nullptr || messageId == nullptr) continue;
        const auto* expires = entry->get("expires").integer();
        const auto* sequence = entry->get("sequence").integer();
        ValueMap newStatuses = *statuses;
        bool changed = false;
        for (auto& [member, status] : newStatuses) {
            if (status != Value("pending") || !member.isText()) continue;
            const std::string& memberId = *member.text();
            const PeerProfile* profile = group.hasRosterEntry(memberId) ? group.member(memberId) : nullptr;
            // A recipient who left the roster or has no identity to seal to, or a post past its
            // expiry, ends as failed instead of staying pending for good.
            if (profile == nullptr || expires == nullptr || now >= *expires || !profile->identity) {
                status = Value("failed");
                changed = true;
                continue;
            }
            const std::string parcelId = groupId + ":" + *messageId + ":" + memberId;
            const std::string content = toJsonText(Value(contentOfEntry(*entry)));
            ValueMap body;
            body.append("id", parcelId);
            body.append("kind", "post");
            body.append("group", groupId);
            body.append("epoch", group.epoch());
            body.append("author", local);
            body.append("target", memberId);
            // The post keeps its first sequence number; sealing it again does not make it a new
            // message.
            body.append("sequence", sequence != nullptr ? Value(*sequence) : Value());
            body.append("message", *messageId);
            // A post once marked noStore keeps the mark even if the core is no longer restricted.
            if (entry->get("noStore").isTrue() || core.restricted()) body.append("noStore", true);
            body.append("sealed",
                        Value(SealedPayload::seal(*profile->identity, content,
                                                  groupPostContext(groupId, group.epoch(), parcelId))));
            // The check above ensures that time is left. With expiry at 90,000 and now at 60,000
            // the packet gets a lifetime of 30,000 and still ends at about 90,000.
            ValueMap packet = signGroupPacket(core, std::move(body), *expires - now);
            GroupEnqueueOptions options;
            options.priority = groupPostPriority(groupPostPriorityPayload(*entry));
            enqueueGroupPacket(core, packet, groupId, options);
        }
        // Recipients whose parcel was queued again stay pending, so a message is edited only when
        // some recipient failed.
        if (changed) {
            ValueMap copy = *entry;
            copy.set("status", Value(std::move(newStatuses)));
            updated.emplace_back(entry, std::move(copy));
        }
    }
    for (auto& item : updated) core.state.editMessage(group, item.first) = std::move(item.second);
}

}  // namespace ulvox
