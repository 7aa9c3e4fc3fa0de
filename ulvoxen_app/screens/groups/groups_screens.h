// The group screens as the rest of the application opens them, bound to
// the service graph's transport and contact access.
#pragma once

#include <optional>
#include <string>

#include <QPointer>
#include <QVariant>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"

namespace ulvox {

class AppServices;
class Navigator;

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

// The groups page's ports over the transport and the community policy:
// reading the list, readiness, quarantine, recovery, the decision on an
// invitation, and a gathering's join screen that opens the joined
// gathering's conversation. The groups page and the conversation list's
// invitation cards both use them.
GroupsScreenPorts groupsTransportPorts(AppServices& services, QPointer<Navigator> navigator);

// Pushes the private groups list and completes when it closes. It follows
// the transport's groups, groups-ready and unreadable-records cells.
QCoro::Task<void> showGroups(AppServices& services);

}  // namespace ulvox
