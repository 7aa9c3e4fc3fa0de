/*
 * Builds a test that can be asked again and again whether one group message may still be
 * translated. The group's id and epoch and the message's id, author and text are copied at the
 * start; each call then fetches the groups afresh through the ports and looks for a match, so a
 * change in between turns the answer to false.
 */
#include "ulvoxen_app/screens/groups/group_bubble_translation.h"

#include <utility>

namespace ulvox {
namespace {

const std::string* textAt(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value != nullptr ? value->text() : nullptr;
}

}  // namespace

std::function<bool()> groupBubbleTranslationAvailability(GroupTranslationPorts ports,
                                                         std::shared_ptr<const PrivateGroup> group,
                                                         GroupEntryMap message) {
    if (!group || !message) return [] { return false; };
    const std::string* id = textAt(*message, "id");
    const std::string* author = textAt(*message, "author");
    const std::string* text = textAt(*message, "text");
    if (id == nullptr || author == nullptr || text == nullptr) return [] { return false; };
    // Copies the strings, since the three pointers reach into a message the closure does not keep.
    return [ports = std::move(ports), groupId = group->id(), epoch = group->epoch(), id = *id, author = *author,
            text = *text] {
        // Shares ownership, because the list returned by the port is gone once the loop ends.
        std::shared_ptr<const PrivateGroup> now;
        for (const auto& candidate : ports.groups()) {
            if (candidate && candidate->id() == groupId) {
                now = candidate;
                break;
            }
        }
        if (!now || now->epoch() != epoch || !now->accepted) return false;
        if (!ports.groupPermitted(*now) || ports.blacklisted(author)) return false;
        const std::int64_t nowMs = ports.nowMs();
        for (const GroupEntryMap& entry : now->messages) {
            if (!entry) continue;
            const std::string* sameId = textAt(*entry, "id");
            const std::string* sameAuthor = textAt(*entry, "author");
            const std::string* sameText = textAt(*entry, "text");
            if (sameId == nullptr || *sameId != id || sameAuthor == nullptr || *sameAuthor != author ||
                sameText == nullptr || *sameText != text)
                continue;
            const Value* expires = entry->find("expires");
            // A missing or non-integer expiry counts as expired, and so does the exact moment: at
            // 1000, an expiry of 1000 fails and 1001 passes.
            if (expires == nullptr || expires->integer() == nullptr || *expires->integer() <= nowMs) continue;
            if (ports.showsGroupMessage(*now, *entry)) return true;
        }
        return false;
    };
}

}  // namespace ulvox
