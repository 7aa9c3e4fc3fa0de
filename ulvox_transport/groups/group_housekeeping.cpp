/*
 * Removes work from the engine state that has lapsed, can no longer be delivered or exceeds its
 * bounds, and limits how many invitations may wait. The purge goes through the queue first, then
 * the expiring tables and pending invitations, then each group's messages, and last the size
 * bounds and rate times. Invitations are settled before the groups are listed, so the later walk
 * meets no dropped group. Throughout, ids or replacements are collected first and applied
 * afterwards, so that no table is edited while it is being walked. Everything here changes the
 * passed state directly and relies on the caller's surrounding change.
 */
#include "ulvox_transport/groups/group_housekeeping.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_engine_state.h"

namespace ulvox {
namespace {

// Both bounds apply after the expired records are gone, and the surplus is taken from the front of
// the table.
constexpr std::size_t kMaxSeen = 4096;
constexpr std::size_t kMaxReceipts = 2048;
constexpr std::int64_t kRateClaimWindowMs = 60'000;
// The three names are 7, 6 and 16 characters long. The purge tells them apart by length, so
// another name of one of these lengths would have to share its branch.
constexpr std::string_view kExpires = "expires";
constexpr std::string_view kStatus = "status";
constexpr std::string_view kAttachmentStatus = "attachmentStatus";
// What an expired post no longer carries.
constexpr const char* kExpiringKeys[] = {"reactions", "poll", "pollEpoch", "pollVotes", "pollClosed"};

// The kinds that carry what members say to each other, as opposed to
// membership and control.
bool liveContent(const ValueMap& body) {
    // A body without a text kind is not live content, so the rules for live content pass it by.
    const auto* kind = body.get("kind").text();
    if (kind == nullptr) return false;
    return *kind == "post" || *kind == "receipt" || *kind == "reaction" || *kind == "pollVote" || *kind == "pollClose";
}

// The expiry moment itself counts as expired: with expires at 5000, 4999 is still live and 5000 is
// not. A missing or non-integer value never expires.
bool expiredAt(const ValueMap& map, std::int64_t nowMs) {
    const auto* expires = map.get("expires").integer();
    return expires != nullptr && nowMs >= *expires;
}

// The status map with every "pending" member that must fail set to "failed";
// none when nothing changes.
std::optional<ValueMap> failPending(const Value& statuses, bool expired,
                                    const std::function<bool(const std::string&)>& undeliverable) {
    // Returning none when nothing must fail lets the purge leave the group unedited. If members a
    // and b are both pending, the post is live and only b is undeliverable, the result keeps a
    // pending and marks b failed.
    const auto* map = statuses.map();
    if (map == nullptr) return std::nullopt;
    const auto mustFail = [&](const ValueMap::Entry& item) {
        const std::string* status = item.second.text();
        return status != nullptr && *status == "pending" && item.first.isText() &&
               (expired || undeliverable(*item.first.text()));
    };
    if (std::none_of(map->begin(), map->end(), mustFail)) return std::nullopt;
    ValueMap out = *map;
    for (auto& item : out) {
        if (mustFail(item)) item.second = Value("failed");
    }
    return out;
}

// A copy of the few fields needed, so it stays usable after the group itself is dropped.
struct PendingInvitation {
    std::string id;
    std::string inviter;
    std::int64_t expires = 0;
};

// Pending invitations in the order they came: by lapse time, as each lapses
// a fixed time after it came, then in table order.
std::vector<PendingInvitation> pendingInvitations(const GroupEngineState& state) {
    std::vector<PendingInvitation> pending;
    for (const auto& [id, record] : state.tables.groups) {
        if (!record->pendingInvitation()) continue;
        // An undated invitation sorts as 0, ahead of the dated ones. settlePendingInvitations
        // dates them before it calls this.
        pending.push_back({id, record->owner(), record->invitationExpires.value_or(0)});
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingInvitation& a, const PendingInvitation& b) { return a.expires < b.expires; });
    return pending;
}

// The oldest invitation of the inviter holding the most; among inviters
// holding as many, the one whose oldest came first.
const PendingInvitation* busiestOldest(const std::vector<PendingInvitation>& pending) {
    // The strict comparison keeps the earliest on a tie. For invitations in the order A, B, B, A
    // both inviters hold two and the first A is chosen; for C, B, B it is the first B. An empty
    // list gives null, so callers make sure there is an entry. The result points into the given
    // list.
    std::map<std::string, std::size_t> held;
    for (const auto& invitation : pending) ++held[invitation.inviter];
    const PendingInvitation* chosen = nullptr;
    for (const auto& invitation : pending) {
        if (chosen == nullptr || held[invitation.inviter] > held[chosen->inviter]) chosen = &invitation;
    }
    return chosen;
}

std::size_t heldBy(const std::vector<PendingInvitation>& pending, const std::string& inviter) {
    return static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(),
                                                  [&inviter](const PendingInvitation& p) { return p.inviter == inviter; }));
}

// Dates the undated, drops the lapsed, then trims to the shares, in that order: an undated record
// would otherwise read as 0 and be dropped as lapsed.
void settlePendingInvitations(GroupEngineState& state, std::int64_t now) {
    std::vector<std::string> undated;
    for (const auto& [id, record] : state.tables.groups) {
        if (record->pendingInvitation() && !record->invitationExpires) undated.push_back(id);
    }
    // A record stored before invitations lapsed gets its full time from now.
    for (const auto& id : undated) {
        state.editGroup(id)->invitationExpires = now + GroupEngineState::kInvitationLifetimeMs;
    }
    auto pending = pendingInvitations(state);
    for (const auto& invitation : pending) {
        if (now >= invitation.expires) state.dropGroup(invitation.id);
    }
    // Uses the same condition as the drop above, so the list again matches the table before the
    // shares are counted.
    std::erase_if(pending, [now](const PendingInvitation& p) { return now >= p.expires; });
    // What an older store held past the shares goes as a new invitation
    // would make it go: the busiest inviter's oldest first.
    const auto overShare = [&pending] {
        std::map<std::string, std::size_t> held;
        for (const auto& invitation : pending) {
            if (++held[invitation.inviter] > GroupEngineState::kMaxInvitationsPerInviter) return true;
        }
        return pending.size() > GroupEngineState::kMaxPendingInvitations;
    };
    // Each round removes one entry, so the loop ends. If anyone is over the share, the inviter
    // holding the most is too, so dropping from that inviter always works towards the limit.
    while (!pending.empty() && overShare()) {
        // The id is copied because erase_if moves the entries that the returned pointer refers to.
        const std::string id = busiestOldest(pending)->id;
        state.dropGroup(id);
        std::erase_if(pending, [&id](const PendingInvitation& p) { return p.id == id; });
    }
}

}  // namespace

bool admitPendingInvitation(GroupEngineState& state, const std::string& inviter) {
    const auto pending = pendingInvitations(state);
    // Refusing comes before making room, so an inviter at the limit cannot push out someone else's
    // invitation. Lapsed invitations not yet purged still count.
    if (heldBy(pending, inviter) >= GroupEngineState::kMaxInvitationsPerInviter) return false;
    if (pending.size() >= GroupEngineState::kMaxPendingInvitations) state.dropGroup(busiestOldest(pending)->id);
    return true;
}

void purgeGroupWork(GroupEngineState& state, const GroupHousekeepingInputs& inputs) {
    const std::int64_t now = inputs.nowMs;
    const auto isBlocked = [&inputs](const Value& peer) {
        const auto* id = peer.text();
        return id != nullptr && inputs.blocked && inputs.blocked(*id);
    };
    // The local member is never treated as revoked, and an unset callback revokes nobody.
    const auto isRevoked = [&inputs](const std::string& member) {
        return member != inputs.localMemberId && inputs.protectedRevoked && inputs.protectedRevoked(member);
    };
    const auto recipientRevoked = [&isRevoked](const ValueMap& body) {
        const auto* target = body.get("target").text();
        return target != nullptr && liveContent(body) && isRevoked(*target);
    };
    // Expiry is read from the queue entry itself, so it also removes packets whose body cannot be
    // read; until then such packets stay. An absent target is no text and therefore never blocked.
    state.tables.queue.eraseIf([&](const auto& item) {
        const ValueMap& entry = *item.second;
        if (expiredAt(entry, now)) return true;
        const auto body = state.packetBody(item.second);
        if (!body) return false;
        if (isBlocked(body->get("author")) || isBlocked(body->get("target"))) return true;
        if (recipientRevoked(*body)) return true;
        // Live-only work is never carried for others: live content stored
        // nowhere, or any live content while access is restricted. A
        // membership parcel is no live content, whatever it carries.
        const bool liveOnly = liveContent(*body) && (inputs.restricted || body->get("noStore").isTrue());
        // The author's own live content stays queued; only content by others is dropped here.
        return liveOnly && body->get("author") != Value(inputs.localMemberId);
    });
    const auto undeliverable = [&inputs, &isRevoked](const std::string& member) {
        return (inputs.blocked && inputs.blocked(member)) || isRevoked(member);
    };
    state.tables.seen.eraseExpired(now);
    std::erase_if(state.admissionChallenges, [now](const auto& item) { return item.second.expires <= now; });
    state.tables.receipts.eraseExpired(now);
    settlePendingInvitations(state, now);

    std::vector<std::string> ids;
    for (const auto& item : state.tables.groups) ids.push_back(item.first);
    for (const auto& id : ids) {
        const GroupRecord& live = *state.tables.groups.find(id);
        const bool announcementExpired =
            live->currentAnnouncement && expiredAt(*live->currentAnnouncement, now);
        // Pairs each existing entry with its new content. The edits wait until the walk over the
        // messages is finished.
        std::vector<std::pair<GroupEntryMap, ValueMap>> replaced;
        for (const auto& entry : live->messages) {
            // One walk over the entry's keys finds the three it is judged by.
            const Value* expires = nullptr;
            const Value* statuses = nullptr;
            const Value* attachmentStatuses = nullptr;
            // Each purge walks every entry of every group: a key is told
            // by its length first, so most keys cost no comparison of text.
            for (const auto& [key, value] : *entry) {
                const std::string* name = key.text();
                if (name == nullptr) continue;
                const std::string_view text(*name);
                if (text.size() == kExpires.size()) {
                    if (expires == nullptr && text == kExpires) expires = &value;
                } else if (text.size() == kStatus.size()) {
                    if (statuses == nullptr && text == kStatus) statuses = &value;
                } else if (text.size() == kAttachmentStatus.size()) {
                    if (attachmentStatuses == nullptr && text == kAttachmentStatus) attachmentStatuses = &value;
                }
            }
            const auto* expiry = expires != nullptr ? expires->integer() : nullptr;
            const bool expired = expiry != nullptr && now >= *expiry;
            auto status = failPending(statuses != nullptr ? *statuses : Value::null(), expired, undeliverable);
            auto attachmentStatus =
                failPending(attachmentStatuses != nullptr ? *attachmentStatuses : Value::null(), expired, undeliverable);
            bool dropsPoll = false;
            // True only while an expired post still carries one of these keys, so a post already
            // stripped is not rewritten at every purge.
            for (const char* key : kExpiringKeys) dropsPoll = dropsPoll || (expired && entry->contains(key));
            if (!status && !attachmentStatus && !dropsPoll) continue;
            ValueMap copy = *entry;
            if (expired) {
                for (const char* key : kExpiringKeys) copy.erase(key);
            }
            if (status) copy.set("status", Value(std::move(*status)));
            if (attachmentStatus) copy.set("attachmentStatus", Value(std::move(*attachmentStatus)));
            replaced.emplace_back(entry, std::move(copy));
        }
        if (!announcementExpired && replaced.empty()) continue;
        // Reached only for groups with something to change; the others are never opened for
        // editing.
        PrivateGroup* group = state.editGroup(id);
        if (announcementExpired) group->currentAnnouncement.reset();
        for (auto& [entry, copy] : replaced) state.editMessage(*group, entry) = std::move(copy);
    }

    while (state.tables.seen.size() > kMaxSeen) state.tables.seen.popFront();
    while (state.tables.receipts.size() > kMaxReceipts) state.tables.receipts.popFront();
    // An author is forgotten only when every recorded time is outside the window. At 100,000 ms,
    // times 30,000 and 50,000 are 70,000 and 50,000 old, so the second keeps the whole list. A
    // time exactly 60,000 old still counts, and an empty list is dropped.
    std::erase_if(state.authorRateTimes, [now](const auto& item) {
        return std::all_of(item.second.begin(), item.second.end(),
                           [now](std::int64_t time) { return now - time > kRateClaimWindowMs; });
    });
}

// The quarantine test comes first, so a refusal leaves everything as it was.
void clearGroupHistory(GroupEngineState& state) {
    if (!state.quarantinedRecords.empty()) throw StateError("Unavailable group history retained");
    std::vector<std::string> ids;
    for (const auto& item : state.tables.groups) ids.push_back(item.first);
    for (const auto& id : ids) {
        const GroupRecord& live = *state.tables.groups.find(id);
        if (live->messages.empty() && !live->currentAnnouncement) continue;
        PrivateGroup* group = state.editGroup(id);
        group->messages.clear();
        group->currentAnnouncement.reset();
    }
    // The kinds differ from liveContent: pollVote and pollClose stay queued, and so does a packet
    // whose body cannot be read.
    state.tables.queue.eraseIf([&state](const auto& item) {
        const auto body = state.packetBody(item.second);
        if (!body) return false;
        const Value& kind = body->get("kind");
        return kind == Value("post") || kind == Value("gatheringAnnouncementProposal") || kind == Value("receipt") ||
               kind == Value("reaction");
    });
    state.tables.receipts.clear();
}

}  // namespace ulvox
