// The group screens as the rest of the application opens them, bound to
// the service graph's transport and contact access.
#pragma once

#include <optional>
#include <string>

#include <QVariant>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class AppServices;

// Pushes the creation form (a gathering or a fixed group) and completes
// when it closes; a created group replaces it by its conversation.
QCoro::Task<void> showCreateGroup(AppServices& services, bool gathering);

// Pushes the conversation of one group and completes when it closes. It
// follows the transport's groups and readiness, the route, the lifecycle
// and the ui's content visibility; its menu opens the members and
// notification dialogs.
QCoro::Task<void> showGroupChat(AppServices& services, std::string groupId);
// The same, answering the route's result at once (none when nothing could
// be pushed): the notification target opens it so.
std::optional<SharedResult<QVariant>> openGroupChat(AppServices& services, std::string groupId);

// Pushes the private groups list and completes when it closes. It follows
// the transport's groups, groups-ready and unreadable-records cells.
QCoro::Task<void> showGroups(AppServices& services);

}  // namespace ulvox
