// The outgoing side every group operation shares: signing a packet body,
// queueing the packet, answering a post with a receipt, the author rate
// limit, the per-author sequence record, re-sealing the local member's
// pending parcels after the roster or the epoch changed, and failing the
// media deliveries of members that left. Everything that changes state
// here runs inside a change of the engine's chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GroupEngineCore;
class PrivateGroup;

inline constexpr std::int64_t kGroupLifetimeMs = 86'400'000;
inline constexpr std::size_t kMaxGroupPacketIdLength = 256;
inline constexpr std::string_view kMessageIdPattern = "^[0-9a-f]{64}:[A-Za-z0-9_-]{24}$";
// How long a received packet id stays remembered.
inline constexpr std::int64_t kGroupSeenLifetimeMs = 86'400'000;
inline constexpr std::size_t kMaxGroupTextBytes = 2048;

// The members whose commitment the roster holds, in roster order.
std::vector<const PeerProfile*> groupRosterMembers(const PrivateGroup& group);
// The text without leading and trailing white space.
std::string trimGroupText(const std::string& text);
bool groupListHas(const std::vector<std::string>& list, const std::string& item);

// The decoded body of a queue entry's or receipt record's packet; none when
// it does not read.
std::optional<ValueMap> queuedPacketBody(const ValueMap& entry);
// "post", "receipt", "reaction", "pollVote" and "pollClose": what members
// say to each other, as opposed to membership and control.
bool isLiveContentKind(std::string_view kind);
bool isLiveContent(const ValueMap& body);
// "invite", "join", "leave", "close" and "membership".
bool isMembershipKind(std::string_view kind);
// 1 to 256 characters without "|".
bool isValidPacketId(std::string_view id);
// The author's public id, ":" and a 24-character token.
bool isMessageIdForm(std::string_view id);
// The UTF-8 bytes of the packet's JSON text, as every send takes them.
Bytes groupPacketBytes(const ValueMap& packet);

// The application priority rule over {"payload": P}: an SOS or SOS update
// emergency; a safety status, express code 1 or a check-in control; else
// message.
TransmissionPriority groupPostPriority(const ValueMap& payload);
// P of a stored own post: "express" only on an ordinary text post.
ValueMap groupPostPriorityPayload(const ValueMap& entry);

// Group id, ":", epoch, ":", parcel id: the sealing context of a post.
std::string groupPostContext(std::string_view groupId, std::int64_t epoch, std::string_view parcelId);

// The body with "noStore", the feature flags, "createdAt" and "lifetimeMs"
// appended, signed by the device identity: {"body": text, "signature"}.
ValueMap signGroupPacket(const GroupEngineCore& core, ValueMap body,
                         std::optional<std::int64_t> remainingMs = std::nullopt);

struct GroupEnqueueOptions {
    std::optional<std::int64_t> expiresAt;
    std::optional<TransmissionPriority> priority;
    std::optional<std::string> reactionReference;
    std::optional<std::string> recipient;
    std::optional<PeerProfile> recipientProfile;
};

// Adds a queue entry unless one is queued under the packet id already; a
// carried entry of another member makes way as the shares say
// (GroupEngineState::kMaxCarriedPerAuthor). FormatError "Invalid packet
// ID"; StateError "Group queue full" when the queue holds only the device's
// own work.
void enqueueGroupPacket(GroupEngineCore& core, const ValueMap& packet, const std::string& groupId,
                        const GroupEnqueueOptions& options = {});

// The queue entries the device carries for other members (their author is
// not the device), which make way for its own work.
std::size_t carriedGroupQueueEntries(GroupEngineCore& core);

// Makes, remembers (under the parcel id) and queues a receipt.
void queueGroupReceipt(GroupEngineCore& core, const PrivateGroup& group, const std::string& parcelId,
                       const std::string& messageId, const std::string& target, const std::string& status,
                       bool noStore);

// Counts one message of the author; the parcels of one post count once.
// StateError "Group author rate exceeded" for a 31st message in 60 seconds.
void claimGroupAuthorRate(GroupEngineCore& core, const std::string& author, const std::string& groupId,
                          const std::string& messageId);

// True when the sequence is new for the author and is now recorded.
// FormatError "Invalid group sequence" outside 1 to 2^53 - 1.
bool recordGroupSequence(PrivateGroup& group, const std::string& author, std::int64_t sequence);

// Drops the group's stale work and re-seals the local member's pending
// parcels for the current roster and epoch.
void refreshGroupParcels(GroupEngineCore& core, PrivateGroup& group);

// Fails pending attachment deliveries of the local member's posts: all of
// them, or those of members no longer joined or now blocked.
void retireAttachmentRecipients(GroupEngineCore& core, PrivateGroup& group, bool all = false);

// For each own or received SOS entry with the id and no final status yet,
// the first later update (in list order) by its author with a status other
// than "info" becomes its final status; a final status never changes.
void applyGroupSosUpdates(GroupEngineCore& core, PrivateGroup& group, const std::string& postId);

// Drops every queued entry of the group.
void dropGroupQueue(GroupEngineCore& core, const std::string& groupId);

}  // namespace ulvox
