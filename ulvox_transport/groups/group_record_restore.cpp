/*
 * Rebuilds the engine's tables in two passes and then numbers the queue. The first pass reads just
 * enough of a record to tell its group: the key of a group, message or seen record, the packet
 * body of a queue entry or receipt. The second hands readGroup one group's records at a time;
 * results gather in a GroupPart and reach the shared tables after the group has passed whole.
 * Limits count what was restored earlier, so the order of the records matters. Numbering comes
 * last because it needs the final queue.
 */
#include "ulvox_transport/groups/group_record_restore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_stored_checks.h"

namespace ulvox {
namespace {

// 2^53 - 1 = 9007199254740991, the end of the range in which a double still holds every integer
// exactly. Stored sequence numbers and replay maxima must stay within it.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// Returns views into key, so the caller's string must outlive them and stay where it is. Empty
// parts are kept: "message|g|" gives "message", "g" and "". Even an empty key gives one part,
// which lets callers read parts[0] unchecked.
std::vector<std::string_view> splitKey(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto bar = key.find('|', start);
        parts.push_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return parts;
        start = bar + 1;
    }
}

bool validGroupId(std::string_view id) { return !id.empty() && id.find('|') == std::string_view::npos; }

// The whole text has to be the number: "12" reads as 12, while "12x", " 12" and "+12" fail, as
// does a value past 64 bits. A minus sign is accepted, so "-5" gives -5.
std::optional<std::int64_t> readDecimal(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

ValueMap decodeMap(std::string_view text) {
    Value value = parseJson(text);
    auto* map = value.map();
    if (map == nullptr) throw FormatError("Invalid JSON");
    return std::move(*map);
}

// The group a queue entry or receipt belongs to: its packet body's "group".
std::string packetGroup(const std::string& text) {
    const ValueMap record = decodeMap(text);
    const auto* packet = record.get("packet").map();
    if (packet == nullptr || !packet->get("body").isText()) throw FormatError("Invalid JSON");
    const ValueMap body = decodeMap(*packet->get("body").text());
    const auto* group = body.get("group").text();
    if (group == nullptr || !validGroupId(*group)) throw FormatError("Invalid JSON");
    return *group;
}

// One record bound to a group. parts points into this object's own key, so a Bound must not be
// moved or copied once parts is filled: a short string can keep its characters inside the object,
// and the views would be left behind. seen is set just for seen records.
struct Bound {
    std::string key;
    std::string text;
    std::vector<std::string_view> parts;
    std::int64_t seen = 0;
};

// What one group adds to the tables, held apart until the whole group has been read. If readGroup
// throws halfway, this is dropped and nothing of the group has reached the shared tables.
struct GroupPart {
    std::shared_ptr<PrivateGroup> group;
    std::vector<std::pair<std::string, GroupEntry>> queue;
    std::vector<std::pair<std::string, GroupEntry>> receipts;
    std::vector<std::pair<std::string, std::int64_t>> seen;
};

bool inList(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A bit mask as hex text, at most 256 digits (1024 bits) once leading zeros are skipped. So "000f"
// counts as one digit, 300 zeros pass as an empty mask, and a 1 followed by 256 zeros has 257
// digits and fails.
bool validHexBits(const std::string& bits) {
    if (bits.empty()) return false;
    std::size_t first = 0;
    for (const char c : bits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    while (first < bits.size() && bits[first] == '0') ++first;
    if (first == bits.size()) return true;
    const std::size_t digits = bits.size() - first;
    if (digits < 256) return true;
    return digits == 256;
}

bool validStatusMap(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return false;
    for (const auto& [member, status] : *map) {
        if (!member.isText() || !status.isText()) return false;
        const std::string& text = *status.text();
        if (text != "pending" && text != "failed" && text != "delivered" && text != "read") return false;
    }
    return true;
}

GroupEntry readMessage(const PrivateGroup& group, const Bound& record) {
    ValueMap entry;
    try {
        entry = decodeMap(record.text);
    } catch (const Error&) {
        throw FormatError("Invalid stored group message");
    }
    const std::string messageId(record.parts[2]);
    if (entry.get("id") != Value(messageId) || !entry.get("author").isText() || !entry.get("text").isText() ||
        !entry.get("time").isInteger() || !entry.get("expires").isInteger() || !validStatusMap(entry.get("status"))) {
        throw FormatError("Invalid stored group message");
    }
    // Only version 1 attachments are parsed here; an attachment of another version, or a value
    // that is no map, is kept as stored without a check.
    if (const auto* attachment = entry.get("attachment").map(); attachment != nullptr &&
                                                               attachment->get("version") == Value(1)) {
        std::optional<GroupAttachment> descriptor;
        try {
            descriptor = GroupAttachment::fromJson(*attachment);
        } catch (const Error&) {
            throw FormatError("Invalid stored group message");
        }
        if (descriptor->talkieOpus() && !descriptor->talkieOpus()->belongsToGroupPost(messageId)) {
            throw FormatError("Group Opus offer does not bind the post");
        }
    }
    for (const char* flag : {"attachmentStopped", "attachmentComplete", "attachmentStopRequested"}) {
        const Value& value = entry.get(flag);
        if (!value.isNull() && !value.isBool()) throw FormatError("Invalid local attachment state");
    }
    if (const Value* status = entry.find("attachmentStatus"); status != nullptr && !validStatusMap(*status)) {
        throw FormatError("Invalid attachment byte status");
    }
    if (const Value& reactions = entry.get("reactions"); !reactions.isNull()) {
        const auto* map = reactions.map();
        if (map == nullptr) throw FormatError("Invalid stored group reactions");
        for (const auto& [member, reaction] : *map) {
            const auto parsed = PrivateReaction::parse(reaction);
            // A reaction is filed under the member who gave it. That member must be joined and the
            // reaction must name this very message, so one filed under another message's record
            // fails the group.
            if (!member.isText() || !inList(group.joined, *member.text()) || !parsed || parsed->message != messageId) {
                throw FormatError("Invalid stored group reactions");
            }
        }
    }
    return std::make_shared<const ValueMap>(std::move(entry));
}

// The work record's map, with the in-memory flags of its kind.
GroupEntry readWork(const std::string& groupId, const Bound& record, bool queued) {
    const auto invalid = [] { return FormatError("Invalid stored group work"); };
    if (record.parts.size() != 2) throw invalid();
    ValueMap entry;
    ValueMap body;
    try {
        entry = decodeMap(record.text);
        const auto* packet = entry.get("packet").map();
        if (packet == nullptr || !packet->get("body").isText()) throw invalid();
        body = decodeMap(*packet->get("body").text());
        if (!packet->get("signature").isText()) throw invalid();
    } catch (const Error&) {
        throw invalid();
    }
    if (!body.get("author").isText() || !body.get("kind").isText() || !body.get("id").isText() ||
        !entry.get("expires").isInteger()) {
        throw invalid();
    }
    // A queue entry has to agree with itself: its own group must equal the one its packet body
    // named when it was bound, and its key must carry the body's id. Receipts skip these checks.
    if (queued) {
        if (entry.get("group") != Value(groupId) || !entry.get("sent").isMap() ||
            body.get("id") != Value(record.parts[1])) {
            throw invalid();
        }
        const std::string& kind = *body.get("kind").text();
        if (kind == "reaction") entry.set("reaction", true);
        if (kind == "pollVote" || kind == "pollClose") entry.set("pollControl", true);
    }
    return std::make_shared<const ValueMap>(std::move(entry));
}

// The groups restored so far, pending invitations apart.
struct Installed {
    std::size_t groups = 0;
    std::size_t pending = 0;
};

// Reads one group from its records or throws. installed counts the groups restored before this one
// and queued the queue entries they brought, since both limits span groups. The group record is
// read first wherever it stands in the list, because the messages are checked against its joined
// members.
GroupPart readGroup(const std::string& groupId, const std::vector<const Bound*>& records,
                    const PeerProfile& localProfile, Installed installed, std::size_t queued) {
    const auto groupRecord = std::find_if(records.begin(), records.end(), [](const Bound* record) {
        return record->parts[0] == "group";
    });
    if (groupRecord == records.end()) throw FormatError("Missing stored group");
    ValueMap stored;
    try {
        stored = decodeMap((*groupRecord)->text);
    } catch (const Error&) {
        throw FormatError("Invalid stored group");
    }
    stored.set("messages", Value(ValueList{}));
    PrivateGroup restored = PrivateGroup::restore(stored);
    // The call is made for the checks it runs; the verified copy is dropped and the restored
    // group, with its local state, is kept.
    PrivateGroup checked = PrivateGroup::verifyManifest(restored.manifest(), restored.signature());
    (void)checked;
    if (restored.gatheringRouteKey) gatheringRoute(restored, *restored.gatheringRouteKey);
    if (restored.fixedRouteKey) fixedRoute(restored, *restored.fixedRouteKey);
    validateGatheringRecovery(restored, localProfile.id);
    // Pending invitations load up to what an older store could hold among
    // its groups; the first purge keeps them within their shares.
    const std::size_t alike = restored.pendingInvitation() ? installed.pending : installed.groups;
    // alike counts the groups before this one. If kMaxGroups were 3, the third group (alike 2)
    // would load and the fourth (alike 3) would fail.
    if (restored.id() != groupId || alike >= GroupEngineState::kMaxGroups) {
        throw FormatError("Invalid stored group");
    }
    if (const PeerProfile* self = restored.member(localProfile.id);
        self != nullptr && !PrivateGroup::sameKeys(*self, localProfile)) {
        throw StateError("Group identity unavailable");
    }
    if (restored.nextSequence < 0 || restored.nextSequence > kMaxSafeInteger) {
        throw FormatError("Invalid stored sequence");
    }
    // reactionMembers and pollMembers must stay within the joined members that have a roster
    // entry. Code that shrinks joined has to shrink these too, or the group fails at the next
    // load.
    for (const auto& member : restored.reactionMembers) {
        if (!inList(restored.joined, member) || !restored.hasRosterEntry(member)) {
            throw FormatError("Invalid stored reaction member");
        }
    }
    for (const auto& member : restored.pollMembers) {
        if (!inList(restored.joined, member) || !restored.hasRosterEntry(member)) {
            throw FormatError("Invalid stored poll member");
        }
    }
    for (const auto& [author, window] : restored.replayWindows) {
        const auto* maximum = window.map()->get("maximum").integer();
        const auto* bits = window.map()->get("bits").text();
        if (maximum == nullptr || *maximum < 0 || *maximum > kMaxSafeInteger || bits == nullptr ||
            !validHexBits(*bits)) {
            throw FormatError("Invalid replay window");
        }
    }
    GroupPart part;
    for (const Bound* record : records) {
        const std::string_view kind = record->parts[0];
        if (kind == "message") {
            restored.messages.push_back(readMessage(restored, *record));
        } else if (kind == "queue") {
            part.queue.emplace_back(std::string(record->parts[1]), readWork(groupId, *record, true));
        } else if (kind == "receipt") {
            part.receipts.emplace_back(std::string(record->parts[1]), readWork(groupId, *record, false));
        } else if (kind == "seen") {
            part.seen.emplace_back(std::string(record->parts[1]), record->seen);
        }
    }
    // The message limit is per group, the queue limit for all groups together: with 5 entries
    // restored before and 3 here, 8 is compared. The group that goes past it fails, and those
    // restored before it stay.
    if (restored.messages.size() > GroupEngineState::kMaxMessages ||
        queued + part.queue.size() > GroupEngineState::kMaxQueue) {
        throw FormatError("Group storage limits exceeded");
    }
    restoreGatheringAnnouncement(restored);
    // Messages with equal times keep the order of their records. readMessage has made sure that
    // time is an integer, so the pointers are not null.
    std::stable_sort(restored.messages.begin(), restored.messages.end(),
                     [](const GroupEntryMap& a, const GroupEntryMap& b) {
                         return *a->get("time").integer() < *b->get("time").integer();
                     });
    part.group = std::make_shared<PrivateGroup>(std::move(restored));
    return part;
}

}  // namespace

GroupRestoreResult restoreGroupRecords(const GroupRecordList& records, const PeerProfile& localProfile,
                                       std::int64_t localQueueOrder) {
    GroupRestoreResult result;
    // First pass: bind every record to its group, in the order groups appear.
    std::vector<Bound> bound;
    // With room for all records reserved, push_back never moves a Bound that is already in place,
    // and the views in parts and the pointers handed to readGroup stay valid.
    bound.reserve(records.size());
    std::vector<std::string> groupOrder;
    std::map<std::string, std::vector<std::size_t>> byGroup;
    for (const auto& [key, text] : records) {
        Bound record{key, text, {}, 0};
        std::optional<std::string> group;
        try {
            const auto parts = splitKey(key);
            const std::string_view kind = parts[0];
            if (kind == "group" && parts.size() == 2) {
                group = std::string(parts[1]);
            } else if (kind == "message" && parts.size() == 3) {
                group = std::string(parts[1]);
            } else if (kind == "queue" || kind == "receipt") {
                group = packetGroup(text);
            } else if (kind == "seen" && parts.size() == 2) {
                const auto expiry = readDecimal(text);
                if (!expiry) throw FormatError("Invalid seen record");
                record.seen = *expiry;
                const auto colon = parts[1].find(':');
                // A seen key with no colon names no group. It goes straight into the table, so a
                // group that fails later does not take it along. In "seen|g:x" the group is "g".
                if (colon == std::string_view::npos) {
                    result.tables.seen.assign(std::string(parts[1]), *expiry);
                    continue;
                }
                group = std::string(parts[1].substr(0, colon));
            }
        } catch (const Error&) {
            group.reset();
        }
        if (!group || !validGroupId(*group)) {
            result.quarantinedRecords[key] = text;
            continue;
        }
        bound.push_back(std::move(record));
        // The parts view the record's own key, which is in place now.
        bound.back().parts = splitKey(bound.back().key);
        auto [slot, added] = byGroup.try_emplace(*group);
        // byGroup is sorted by id, so the order of first appearance is kept apart. It decides
        // which groups get in when a limit is reached.
        if (added) groupOrder.push_back(*group);
        slot->second.push_back(bound.size() - 1);
    }

    // Second pass: one group at a time, all or nothing.
    Installed installed;
    for (const auto& groupId : groupOrder) {
        std::vector<const Bound*> groupRecords;
        for (const std::size_t index : byGroup[groupId]) groupRecords.push_back(&bound[index]);
        try {
            GroupPart part = readGroup(groupId, groupRecords, localProfile, installed, result.tables.queue.size());
            // Counted before the next line moves part.group away.
            ++(part.group->pendingInvitation() ? installed.pending : installed.groups);
            result.tables.groups.assign(groupId, std::move(part.group));
            for (auto& [key, entry] : part.queue) result.tables.queue.assign(key, std::move(entry));
            for (auto& [key, entry] : part.receipts) result.tables.receipts.assign(key, std::move(entry));
            for (auto& [key, expiry] : part.seen) result.tables.seen.assign(key, expiry);
        } catch (const Error& error) {
            result.quarantinedGroups.insert(groupId);
            result.reasons[groupId] = error.what();
            for (const Bound* record : groupRecords) result.quarantinedRecords[record->key] = record->text;
        }
    }

    // Queue order numbers: the largest given out, then one for every entry
    // without a number, in queue order. They live in memory until the entry
    // is replaced.
    result.localQueueOrder = localQueueOrder;
    // The highest number has to be known before new ones are given. Passed 10 with stored numbers
    // 7 and 12, the counter becomes 12, and two unnumbered entries get 13 and 14. A negative
    // number counts as none.
    for (const auto& [key, entry] : result.tables.queue) {
        const auto* order = entry->get("_localQueueOrder").integer();
        if (order != nullptr && *order >= 0) result.localQueueOrder = std::max(result.localQueueOrder, *order);
    }
    // The new entries are put in after the loop, so the table is not changed while it is being
    // walked. Stored entries are shared and const, hence the copy.
    std::vector<std::pair<std::string, GroupEntry>> numbered;
    for (const auto& [key, entry] : result.tables.queue) {
        const auto* order = entry->get("_localQueueOrder").integer();
        if (order != nullptr && *order >= 0) continue;
        auto copy = std::make_shared<ValueMap>(*entry);
        copy->set("_localQueueOrder", ++result.localQueueOrder);
        numbered.emplace_back(key, std::move(copy));
    }
    for (auto& [key, entry] : numbered) result.tables.queue.assign(key, std::move(entry));
    return result;
}

}  // namespace ulvox
