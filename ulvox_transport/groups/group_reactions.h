// GroupReactions: members' reactions to plain text group posts. Each member
// holds at most one reaction per post, revised by a number that only grows;
// a reaction goes sealed to every other joined member as a "reaction"
// parcel, and of two reactions of one member the higher revision stays, so
// reordered or repeated parcels settle on the latest. The engine's reaction
// queries and the reaction step of the receive path live here too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_transport/groups/group_engine_state.h"

namespace ulvox {

class GroupEngineCore;
struct GroupInbound;

// "ulvox/group/reaction/v1:" then group id, epoch, packet id and target
// joined by ":": the sealing context of one reaction parcel.
std::string groupReactionContext(std::string_view groupId, std::int64_t epoch, std::string_view packetId,
                                 std::string_view target);

// The post a member may react to: an unexpired plain text post (a poll's
// question included) of an author who is not blocked; null otherwise.
GroupEntry groupReactionTarget(const GroupEngineCore& core, const PrivateGroup& group, const std::string& messageId);

// Engine open, group accepted and permitted, not quarantined, the local
// member joined, and every other joined member (at least one) announced
// reactions and is not blocked.
bool groupReactionsAvailable(const GroupEngineCore& core, const PrivateGroup& group);

// Stores the member's reaction on the entry unless the member already holds
// one of an equal or higher revision. Inside a change.
void saveGroupReaction(GroupEngineCore& core, PrivateGroup& group, const GroupEntry& entry,
                       const std::string& memberId, const PrivateReaction& reaction);

// The reaction step of the receive path, inside its change: relays a
// reaction for another member, opens and stores one for this device.
// `admission` is the packet's admission check; the reacted post's expiry
// becomes its deadline. FormatError "Invalid group reaction" or "Invalid
// reaction body".
void receiveGroupReaction(GroupEngineCore& core, PrivateGroup& group, const GroupInbound& packet,
                          const std::function<bool()>& admission, std::optional<std::int64_t>& deadline);

class GroupReactions {
public:
    using Check = std::function<bool()>;

    explicit GroupReactions(GroupEngineCore& core) : m_core(core) {}

    bool canReact(const std::string& groupId) const;
    bool canReactTo(const std::string& groupId, const std::string& messageId) const;
    // Member id to choice of every joined, unblocked member's reaction.
    std::map<std::string, PrivateReactionChoice> reactionsFor(const std::string& groupId,
                                                              const std::string& messageId) const;
    // An own reaction to the post waits in the queue, untaken and unexpired.
    bool reactionPending(const std::string& groupId, const std::string& messageId) const;

    // Sends the local member's reaction (none withdraws it) to every other
    // joined member and keeps it on the post. GroupAdmissionCancelled when
    // the group, the post or the caller's wish no longer holds; StateError
    // "Reaction revision exhausted".
    QCoro::Task<void> react(std::string groupId, std::string messageId, std::optional<PrivateReactionChoice> choice,
                            Check current, std::int64_t expectedEpoch);

private:
    GroupEngineCore& m_core;
};

}  // namespace ulvox
