/*
 * Judges a check-in's origin in two steps: revoked looks for grounds to refuse the sender for
 * good, and permits adds the conditions that must hold at this moment.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"

namespace ulvox::arrival {

bool ArrivalAccessPolicy::revoked(const ArrivalOrigin& origin) const {
    const auto& facts = *m_facts;
    const auto& author = origin.author;
    if (facts.contactsRestricted() && !facts.authorizedContact(author)) return true;
    if (facts.blacklisted(author)) return true;
    if (!facts.showsProfile(author)) return true;
    if (origin.contentId && facts.contentHidden(*origin.contentId)) return true;
    // Without a group the author must be a known identity; with one, the group standing below
    // decides instead.
    if (!origin.groupId) return !facts.knownIdentity(author);
    const auto& groupId = *origin.groupId;
    // A group whose state cannot be judged yet revokes nobody.
    if (!facts.groupsReady() || facts.groupQuarantined(groupId)) return false;
    const auto group = facts.group(groupId, author);
    if (!group) return true;
    if (facts.contactRestrictionSelected() && !facts.groupPermitted(groupId)) return true;
    const bool member = group->accepted && !group->declined && group->localJoined && group->authorJoined &&
                        group->authorInRoster;
    return !member;
}

bool ArrivalAccessPolicy::permits(const ArrivalOrigin& origin) const {
    if (!m_facts->mayKeepAlarms() || revoked(origin)) return false;
    if (!origin.groupId) return true;
    // An unsettled group gets false from both methods, so its check-ins wait rather than being
    // suppressed.
    return m_facts->groupsReady() && !m_facts->groupQuarantined(*origin.groupId);
}

}  // namespace ulvox::arrival
