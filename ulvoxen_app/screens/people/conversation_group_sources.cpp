/*
 * Turns the stored private groups into the plain rows of the conversation list. Groups neither
 * accepted nor declined are only counted as invitations; the others become rows with the messages
 * that the given filter lets through. Message fields are read leniently, so a missing or wrongly
 * typed one gives an empty value and the message is kept. Groups and messages keep their given
 * order.
 */
#include "ulvoxen_app/screens/people/conversation_group_sources.h"

#include <optional>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

std::string textOf(const ValueMap& message, const char* key) {
    const Value* value = message.find(key);
    return value != nullptr && value->isText() ? value->asText() : std::string();
}

// None keeps a missing number apart from a real 0.
std::optional<std::int64_t> integerOf(const ValueMap& message, const char* key) {
    const Value* value = message.find(key);
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    return value->asInteger();
}

}  // namespace

ConversationGroupSources conversationGroupSources(
    const std::vector<std::shared_ptr<const PrivateGroup>>& groups,
    const std::function<bool(const std::string& messageId, const std::string& author)>& shows) {
    ConversationGroupSources sources;
    for (const auto& group : groups) {
        if (!group) continue;
        // An accepted, an undecided and a declined group give two rows and one invitation.
        if (!group->accepted && !group->declined) {
            ++sources.invitations;
            continue;
        }
        ConversationGroup row;
        row.id = group->id();
        row.name = group->name();
        row.accepted = group->accepted;
        row.declined = group->declined;
        row.joinedMembers = static_cast<int>(group->joined.size());
        for (const GroupEntryMap& message : group->messages) {
            if (!message) continue;
            const std::string id = textOf(*message, "id");
            const std::string author = textOf(*message, "author");
            // Without a filter every message passes. The filter gets an empty string for an id or
            // author that is missing or not text.
            if (shows && !shows(id, author)) continue;
            ConversationGroupMessage shown;
            const std::string text = textOf(*message, "text");
            // The explicit size keeps text that follows an embedded null character.
            shown.text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
            shown.time = integerOf(*message, "time");
            shown.author = author;
            const Value* read = message->find("read");
            // Anything but a boolean true counts as unread.
            shown.read = read != nullptr && read->isBool() && read->asBool();
            shown.express = integerOf(*message, "express");
            row.visibleMessages.push_back(std::move(shown));
        }
        sources.groups.push_back(std::move(row));
    }
    return sources;
}

}  // namespace ulvox
