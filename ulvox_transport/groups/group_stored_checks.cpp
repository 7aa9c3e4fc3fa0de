/*
 * Holds a group's stored gathering state to what the group itself says. The restoring functions
 * throw FormatError at the first mismatch, while the run-time readers answer with an empty result
 * or false. Both sides read the same currentAnnouncement map, which is either a withdrawal
 * (withdrawn, admitted, expires) or a base64 announcement (wire, admitted, expires). Restoring
 * ties an announcement to the message entry with the same reference, and trimming spares that
 * entry while the announcement is active.
 */
#include "ulvox_transport/groups/group_stored_checks.h"

#include <algorithm>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {
namespace {

// 2^53 - 1 = 9007199254740991, the largest value up to which a double still holds every whole
// number exactly.
constexpr std::int64_t kMaxRevision = (std::int64_t{1} << 53) - 1;
// Seven days, since the times it is compared with are in milliseconds.
constexpr std::int64_t kMaxWithdrawalSpan = 604'800'000;
constexpr std::size_t kMaxRecoveryEntries = 16;

// The pointer is borrowed from the group's entry and lasts only as long as that entry does; null
// when no id matches.
const ValueMap* announcementEntry(const PrivateGroup& group, std::string_view reference) {
    for (const auto& entry : group.messages) {
        if (entry->get("id") == Value(reference)) return entry.get();
    }
    return nullptr;
}

}  // namespace

GatheringEpoch gatheringRoute(const PrivateGroup& group, std::string_view encodedKey) {
    GatheringEpoch epoch = GatheringEpoch::restore(group.id(), group.epoch(), encodedKey, GroupRouteScope::gathering);
    const auto settings = group.gathering();
    // The key was restored under the group's own id and current epoch, so the commitments can
    // agree only for this epoch's route. A group without gathering settings has nothing to compare
    // with and throws too.
    if (!settings || settings->routeCommitment() != epoch.commitment()) {
        throw FormatError("Unbound gathering epoch key");
    }
    return epoch;
}

GatheringEpoch fixedRoute(const PrivateGroup& group, std::string_view encodedKey) {
    GatheringEpoch epoch = GatheringEpoch::restore(group.id(), group.epoch(), encodedKey, GroupRouteScope::fixed);
    const auto commitment = group.fixedRouteCommitment();
    if (!commitment || *commitment != epoch.commitment()) throw FormatError("Unbound fixed group epoch key");
    return epoch;
}

bool isGatheringOrganizer(const PrivateGroup& group, std::string_view memberId) {
    const auto settings = group.gathering();
    const PeerProfile* member = group.member(memberId);
    if (!settings || member == nullptr) return false;
    // Organizers are listed by commitment, not by id, so the member's profile has to be found
    // first to compute it.
    return settings->organizers().contains(PrivateGroup::memberCommitment(group.id(), *member));
}

void validateGatheringRecovery(const PrivateGroup& group, std::string_view localMemberId) {
    if (group.gatheringRecovery.empty()) return;
    // A non-empty map is accepted only where the local member owns the group. The size limit is
    // exclusive: 15 entries pass, 16 throw.
    if (!group.gathering() || group.owner() != localMemberId ||
        group.gatheringRecovery.size() >= kMaxRecoveryEntries) {
        throw FormatError("Invalid gathering recovery owner");
    }
    for (const auto& [key, value] : group.gatheringRecovery) {
        const auto* member = key.text();
        if (member == nullptr || *member == group.owner() ||
            std::find(group.joined.begin(), group.joined.end(), *member) == group.joined.end() ||
            !group.hasRosterEntry(*member)) {
            throw FormatError("Invalid gathering recovery member");
        }
        const auto* epoch = value.map()->get("epoch").integer();
        const auto* routeKey = value.map()->get("key").text();
        // The recovered epoch must lie strictly before the current one: in a group at epoch 5, 4
        // passes and 5 throws.
        if (epoch == nullptr || *epoch >= group.epoch() || routeKey == nullptr) {
            throw FormatError("Invalid previous gathering epoch");
        }
        // The result is dropped; the call is made for the error it throws when the key can't be
        // restored.
        GatheringEpoch::restore(group.id(), *epoch, *routeKey, GroupRouteScope::gathering);
    }
}

void restoreGatheringAnnouncement(const PrivateGroup& group) {
    // Revision 0 means that nothing was announced yet: it is the only value allowed without
    // gathering settings, and below it is refused beside any stored announcement or withdrawal.
    if (group.announcementRevision < 0 || group.announcementRevision > kMaxRevision ||
        (!group.gathering() && group.announcementRevision != 0)) {
        throw FormatError("Invalid stored gathering revision");
    }
    if (!group.currentAnnouncement) return;
    const ValueMap& state = *group.currentAnnouncement;
    const auto* admitted = state.get("admitted").integer();
    const auto* expires = state.get("expires").integer();
    // A withdrawal has exactly its three keys, so it can't also carry a wire text. With admitted
    // 1000, expires may be at most 604801000.
    if (state.contains("withdrawn")) {
        const auto* withdrawn = state.get("withdrawn").text();
        if (group.announcementRevision == 0 || withdrawn == nullptr ||
            !GatheringAnnouncement::isReference(*withdrawn) || state.size() != 3 || admitted == nullptr ||
            expires == nullptr || *admitted >= *expires || *expires - *admitted > kMaxWithdrawalSpan) {
            throw FormatError("Invalid stored gathering withdrawal");
        }
        return;
    }
    const auto* wire = state.get("wire").text();
    const auto bytes = wire == nullptr ? std::nullopt : tryBase64Decode(*wire);
    if (!bytes) throw FormatError("Invalid stored gathering announcement");
    const GatheringAnnouncement announcement = GatheringAnnouncement::decode(*bytes);
    const PeerProfile* author = group.member(announcement.author());
    const ValueMap* entry = announcementEntry(group, announcement.reference());
    // The order of these tests matters: author, entry and both times are proved non-null before a
    // later step dereferences them.
    const bool valid = [&] {
        if (group.announcementRevision == 0 || announcement.group() != group.id() || author == nullptr ||
            !group.hasRosterEntry(announcement.author()) || entry == nullptr) {
            return false;
        }
        if (!entry->get("gatheringAnnouncement").isTrue() || entry->get("author") != Value(announcement.author()) ||
            entry->get("text") != Value(announcement.text())) {
            return false;
        }
        // The message entry must repeat both times exactly. The shown span may be shorter than the
        // announcement's lifetime but not longer.
        if (admitted == nullptr || expires == nullptr || entry->get("time") != Value(*admitted) ||
            entry->get("expires") != Value(*expires) || *admitted >= *expires ||
            *expires - *admitted > announcement.lifetime().count()) {
            return false;
        }
        return announcement.verifies(*author);
    }();
    if (!valid) throw FormatError("Invalid stored gathering announcement");
}

std::optional<GatheringAnnouncement> activeGatheringAnnouncement(const PrivateGroup& group, std::int64_t nowMs) {
    if (!group.currentAnnouncement) return std::nullopt;
    const ValueMap& state = *group.currentAnnouncement;
    const auto* wire = state.get("wire").text();
    const auto* admitted = state.get("admitted").integer();
    const auto* expires = state.get("expires").integer();
    // A withdrawal has no wire text and ends here. The end is exclusive: admitted 100 and expires
    // 200 show the announcement from 100 to 199.
    if (wire == nullptr || admitted == nullptr || expires == nullptr || nowMs < *admitted || nowMs >= *expires) {
        return std::nullopt;
    }
    const auto bytes = tryBase64Decode(*wire);
    if (!bytes) return std::nullopt;
    try {
        GatheringAnnouncement announcement = GatheringAnnouncement::decode(*bytes);
        if (!isGatheringOrganizer(group, announcement.author())) return std::nullopt;
        return announcement;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

void trimGroupMessages(PrivateGroup& group, std::int64_t nowMs) {
    if (group.messages.size() <= 500) return;
    const auto active = activeGatheringAnnouncement(group, nowMs);
    // If the active announcement's entry is at the front, the next entry with another id goes in
    // its place.
    const auto victim = std::find_if(group.messages.begin(), group.messages.end(), [&](const GroupEntryMap& entry) {
        return !active || entry->get("id") != Value(active->reference());
    });
    if (victim != group.messages.end()) group.messages.erase(victim);
}

}  // namespace ulvox
