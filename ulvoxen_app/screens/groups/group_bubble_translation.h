// When a group message's translation slot may still translate: the slot
// asks before each run, and a message whose group, author or post changed
// or went meanwhile is no longer translated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {

// What the test reads, each time it is asked.
struct GroupTranslationPorts {
    std::function<std::vector<std::shared_ptr<const PrivateGroup>>()> groups;
    std::function<bool(const PrivateGroup&)> groupPermitted;
    std::function<bool(const std::string& author)> blacklisted;
    // The protocol clock's milliseconds, the unit of a message's "expires".
    std::function<std::int64_t()> nowMs;
    std::function<bool(const PrivateGroup&, const ValueMap&)> showsGroupMessage;
};

// Holds while the engine holds the group accepted in the same epoch, the
// group is permitted, the author is not blacklisted, and the group holds a
// message of the same id, author and text that has not expired and the
// community policy shows.
std::function<bool()> groupBubbleTranslationAvailability(GroupTranslationPorts ports,
                                                         std::shared_ptr<const PrivateGroup> group,
                                                         GroupEntryMap message);

}  // namespace ulvox
