/*
 * Picks the one SOS to announce and keeps the bounded set of dismissed ids. chooseIncomingSos asks
 * the candidate functions in order of rank, private, then group, then public, and each filters
 * what the source offers through the dismissed set and its own conditions. It changes nothing, so
 * it can be run again after any change.
 */
#include "ulvoxen_app/screens/safety/incoming_sos_choice.h"

#include "ulvoxen_app/screens/safety/emergency_shell_ports.h"

namespace ulvox {

// m_index and m_ids hold the same ids, one for lookup and one for age, and must change together. A
// repeated id keeps its old place; a new one beyond kLimit pushes out the oldest.
void DismissedSos::add(const std::string& id) {
    if (!m_index.insert(id).second) return;
    m_ids.push_back(id);
    while (m_ids.size() > kLimit) {
        // The index goes first, since it needs the id that the next line removes.
        m_index.erase(m_ids.front());
        m_ids.erase(m_ids.begin());
    }
}

void DismissedSos::load(const std::vector<std::string>& stored) {
    for (std::size_t at = 0; at < stored.size() && at < kLimit; ++at) add(stored[at]);
}

std::string groupSosId(const std::string& groupId, const std::string& postId) {
    // Group "g1" and post "p7" give "group:g1:p7". Dismissals are stored in this form, so changing
    // it would bring dismissed group banners back.
    return "group:" + groupId + ":" + postId;
}

namespace {

// "info", any other text and no status at all leave the SOS open.
bool endedStatus(const std::optional<std::string>& status) {
    return status && (*status == "resolved" || *status == "falseAlarm");
}

std::optional<IncomingSos> publicCandidate(const EmergencyShellSource& source, const DismissedSos& dismissed) {
    std::optional<IncomingSos> found;
    for (const AreaPost& post : source.visibleAreaPosts()) {
        if (!post.sos || !post.alert || post.ended() || source.isOwnAreaPost(post) ||
            source.areaPostHidden(post.id) || dismissed.contains(post.id))
            continue;
        // No return here: later matches overwrite earlier ones, so the last fitting post in the
        // source's order wins.
        found = IncomingSos{IncomingSos::Kind::publicSos, post.id, post.author.name, post.id};
    }
    return found;
}

std::optional<IncomingSos> privateCandidate(const EmergencyShellSource& source, const std::vector<Message>& list,
                                            const DismissedSos& dismissed, bool restricted) {
    for (const Message& message : list) {
        const std::string& sender = message.fromDeviceId;
        if (message.isRead || !source.hasKnownIdentity(sender) ||
            (restricted && !source.isAuthorizedContact(sender)) || source.isBlacklisted(sender) ||
            !source.showsPrivateMessage(message) || dismissed.contains(message.uniqueId))
            continue;
        // The first match wins, unlike in the other two searches, because the source lists the
        // newest message first.
        return IncomingSos{IncomingSos::Kind::privateSos, message.uniqueId, message.fromDisplayName, sender};
    }
    return std::nullopt;
}

std::optional<IncomingSos> groupCandidate(const EmergencyShellSource& source, const DismissedSos& dismissed,
                                          bool restricted, const std::string& self) {
    std::optional<IncomingSos> found;
    for (const SosGroupView& group : source.groups()) {
        if ((restricted && !group.permitted) || !group.accepted || group.declined || !group.joined) continue;
        for (const SosGroupPostView& post : group.posts) {
            if (!post.sos || endedStatus(post.sosFinalStatus) || post.author == self ||
                (restricted && !source.isAuthorizedContact(post.author)) || source.isBlacklisted(post.author) ||
                post.read || !source.showsGroupMessage(post.id, post.author))
                continue;
            const std::string id = groupSosId(group.id, post.id);
            if (dismissed.contains(id)) continue;
            // The last match across all groups wins. The id names the single post for dismissal,
            // while the target is the group that the view button opens.
            found = IncomingSos{IncomingSos::Kind::groupSos, id,
                                post.authorName.empty() ? group.name : post.authorName, group.id};
        }
    }
    return found;
}

}  // namespace

IncomingSosChoice chooseIncomingSos(const EmergencyShellSource& source, const std::vector<Message>& privateSos,
                                    const DismissedSos& dismissed) {
    IncomingSosChoice choice;
    std::optional<IncomingSos> open;
    if (source.canCommunicate()) open = publicCandidate(source, dismissed);
    // Recorded before the higher ranks can return. With private m1 and public p9 open, m1 is
    // announced and this flag is true, which keeps the controller's expiry timer running; once m1
    // is dismissed, p9 follows.
    choice.publicCandidate = open.has_value();
    // This gate covers private and group SOS only. When it is closed, a public one can still be
    // announced.
    if (source.canShowSafetyAlerts()) {
        const bool restricted = source.contactsRestricted();
        if (auto found = privateCandidate(source, privateSos, dismissed, restricted)) {
            choice.announced = std::move(found);
            return choice;
        }
        if (auto found = groupCandidate(source, dismissed, restricted, source.localDeviceId())) {
            choice.announced = std::move(found);
            return choice;
        }
    }
    choice.announced = std::move(open);
    return choice;
}

}  // namespace ulvox
