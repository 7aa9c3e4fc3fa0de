// What a notification captures of the notification actions before it waits:
// an erasure, or an action taken on its conversation, group or item since
// then, makes it stale, so it is not shown.
#pragma once

#include <cstdint>
#include <string>

#include "ulvoxen_app/model/notification_action.h"

namespace ulvox {

struct NotificationStamp {
    NotificationScope scope = NotificationScope::contact;
    std::string target;
    std::string reference;
    // The action service's generation of erasures, of the scope and target,
    // and of the item, as they were at capture.
    std::uint64_t erasures = 0;
    std::uint64_t targetGeneration = 0;
    std::uint64_t itemGeneration = 0;

    bool operator==(const NotificationStamp&) const = default;
};

}  // namespace ulvox
