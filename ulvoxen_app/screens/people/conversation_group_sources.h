// What the conversation list reads of the private groups: the joined (or
// left) groups as rows with the messages the community policy lets
// through, how many invitations wait for an answer (their cards keep the
// empty state away), all from one snapshot of the transport's groups.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/screens/people/conversation_entries.h"

namespace ulvox {

class PrivateGroup;

struct ConversationGroupSources {
    std::vector<ConversationGroup> groups;
    int invitations = 0;
};

// `shows` is the policy's verdict on a message id and its author; without
// one every message shows.
ConversationGroupSources conversationGroupSources(
    const std::vector<std::shared_ptr<const PrivateGroup>>& groups,
    const std::function<bool(const std::string& messageId, const std::string& author)>& shows);

}  // namespace ulvox
