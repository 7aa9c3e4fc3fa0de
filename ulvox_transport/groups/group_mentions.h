// GroupMentions: the members a post's text may mention ("@" and the
// member's display name, named by the member's roster commitment), the
// reading of a received or stored mention list against the current roster
// and block list, all or nothing, and the engine's mention queries.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class GroupEngineCore;
class PrivateGroup;

// Member commitment to member for every joined, unblocked roster member
// other than the author, while the group is usable and the author joined.
std::map<std::string, const PeerProfile*> groupMentionMembers(const GroupEngineCore& core, const PrivateGroup& group,
                                                              const std::string& author);
// The mentions of a list, read against the text and the author's
// mentionable members; empty when any entry breaks a rule.
std::vector<GroupMention> groupMentions(const GroupEngineCore& core, const PrivateGroup& group,
                                        const std::string& author, const std::string& text, const Value& value);

class GroupMentions {
public:
    explicit GroupMentions(const GroupEngineCore& core) : m_core(core) {}

    std::map<std::string, PeerProfile> mentionableMembers(const std::string& groupId) const;
    std::optional<std::function<bool()>> captureMentionSelection(const std::string& groupId,
                                                                 const std::string& commitment) const;
    // The post's mentions of this epoch, read again against the group now.
    std::vector<GroupMention> mentionsFor(const std::string& groupId, const std::string& messageId) const;
    bool mentionsLocalMember(const std::string& groupId, const std::string& messageId) const;

private:
    const GroupEngineCore& m_core;
};

}  // namespace ulvox
