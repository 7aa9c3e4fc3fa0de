/*
 * Resolves "@" mentions by way of one map from member commitment to member, which
 * groupMentionMembers builds afresh on each call. The free functions take a group from their
 * caller, while the class queries look theirs up among the committed groups. Stored mentions are
 * resolved again at reading time, so a block or a lost membership shows at once. The map holds
 * pointers into the group it was built from and must not outlive it.
 */
#include "ulvox_transport/groups/group_mentions.h"

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"

namespace ulvox {

std::map<std::string, const PeerProfile*> groupMentionMembers(const GroupEngineCore& core, const PrivateGroup& group,
                                                              const std::string& author) {
    std::map<std::string, const PeerProfile*> out;
    // One failed condition gives an empty map, in which no commitment resolves, so callers need no
    // such checks of their own.
    if (core.state.closed() || !group.accepted || !core.permitted(group) || !groupListHas(group.joined, author) ||
        core.state.quarantinedGroups.contains(group.id())) {
        return out;
    }
    for (const PeerProfile* member : groupRosterMembers(group)) {
        // Being on the roster is not enough: a member who has not joined yet, or whom this device
        // blocks, cannot be mentioned.
        if (member->id == author || !groupListHas(group.joined, member->id) || core.blocked(member->id)) continue;
        out.emplace(PrivateGroup::memberCommitment(group.id(), *member), member);
    }
    return out;
}

std::vector<GroupMention> groupMentions(const GroupEngineCore& core, const PrivateGroup& group,
                                        const std::string& author, const std::string& text, const Value& value) {
    const auto* list = value.list();
    // A missing or empty list leaves before the member map is built, which costs a commitment for
    // each pairing of roster entry and member tried.
    if (list == nullptr || list->empty()) return {};
    const auto members = groupMentionMembers(core, group, author);
    return GroupMention::read(value, text, [&members](std::string_view key) -> std::optional<std::string> {
        const auto found = members.find(std::string(key));
        if (found == members.end()) return std::nullopt;
        return found->second->name;
    });
}

std::map<std::string, PeerProfile> GroupMentions::mentionableMembers(const std::string& groupId) const {
    std::map<std::string, PeerProfile> out;
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr) return out;
    for (const auto& [commitment, member] : groupMentionMembers(m_core, **committed, m_core.localId())) {
        // The profile is copied, since the pointer in the map leads into the committed group and
        // the result leaves this function.
        out.emplace(commitment, *member);
    }
    return out;
}

std::optional<std::function<bool()>> GroupMentions::captureMentionSelection(const std::string& groupId,
                                                                            const std::string& commitment) const {
    const GroupRecord* found = m_core.state.committedGroups().find(groupId);
    if (found == nullptr) return std::nullopt;
    const auto members = groupMentionMembers(m_core, **found, m_core.localId());
    const auto member = members.find(commitment);
    if (member == members.end()) return std::nullopt;
    // The record itself is kept, because found points into a table that may change before the
    // returned check runs.
    const GroupRecord committed = *found;
    const std::string local = m_core.localId();
    const std::string memberId = member->second->id;
    const std::int64_t revision = m_core.contactRevision(memberId);
    const std::int64_t generation = m_core.policyGeneration();
    const GroupEngineCore& core = m_core;
    // The check refers to the core and not to this object, so it may outlive GroupMentions but not
    // the engine core.
    return [&core, committed, groupId, local, memberId, revision, generation, commitment] {
        const GroupRecord* now = core.state.committedGroups().find(groupId);
        if (now == nullptr || (*now)->manifest() != committed->manifest() ||
            (*now)->signature() != committed->signature() || core.localId() != local ||
            core.contactRevision(memberId) != revision || core.policyGeneration() != generation) {
            return false;
        }
        // An unchanged manifest does not prove the choice still stands: joining and blocking are
        // looked at again here.
        return groupMentionMembers(core, **now, local).contains(commitment);
    };
}

std::vector<GroupMention> GroupMentions::mentionsFor(const std::string& groupId, const std::string& messageId) const {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr || !groupListHas((*committed)->joined, m_core.localId())) return {};
    const PrivateGroup& group = **committed;
    for (const auto& entry : group.messages) {
        if (entry->get("id") != Value(messageId)) continue;
        const auto* expires = entry->get("expires").integer();
        const auto* author = entry->get("author").text();
        const auto* text = entry->get("text").text();
        // Mentions count only in the epoch stored with them: a post marked 4 yields none once the
        // group is at 5. A post is expired from the very millisecond in its expires field.
        if (entry->get("mentionEpoch") != Value(group.epoch()) || !entry->get("mentions").isList() ||
            expires == nullptr || m_core.nowMs() >= *expires || author == nullptr || m_core.blocked(*author) ||
            text == nullptr) {
            return {};
        }
        return groupMentions(m_core, group, *author, *text, entry->get("mentions"));
    }
    return {};
}

bool GroupMentions::mentionsLocalMember(const std::string& groupId, const std::string& messageId) const {
    const GroupRecord* committed = m_core.state.committedGroups().find(groupId);
    if (committed == nullptr) return false;
    const std::string local = m_core.localId();
    if (!(*committed)->hasRosterEntry(local)) return false;
    const PeerProfile* me = (*committed)->member(local);
    if (me == nullptr) return false;
    const std::string mine = PrivateGroup::memberCommitment(groupId, *me);
    for (const auto& mention : mentionsFor(groupId, messageId)) {
        if (mention.member == mine) return true;
    }
    return false;
}

}  // namespace ulvox
