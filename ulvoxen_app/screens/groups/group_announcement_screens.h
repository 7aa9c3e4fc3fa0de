// The gathering announcement parts of the group conversation bound to the
// service graph: the conversation's announcement ports over the transport's
// group engine, and the publish and unpin flows its menu opens.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/groups/group_chat_announcements.h"

namespace ulvox {

class AppServices;
class GroupScreensTransport;

GroupAnnouncementPorts groupAnnouncementPorts(AppServices& services, std::string groupId);
// The same over one transport: `registryHolds` says the registry still
// holds it; `uncovered` is the ui's test of a window rectangle.
GroupAnnouncementPorts transportAnnouncementPorts(std::weak_ptr<GroupScreensTransport> transport,
                                                  std::string groupId, std::function<bool()> registryHolds,
                                                  UncoveredTest uncovered);

// Pushes the publish dialog over the conversation and completes when it
// closes; nothing when this device may not host the gathering.
// `conversationShown`: the conversation's route is still on the stack;
// `conversationCurrent`: it is the current route.
QCoro::Task<void> showGatheringAnnouncementPublish(AppServices& services, std::string groupId,
                                                   std::function<bool()> conversationShown);

// Confirms and unpins the group's active announcement; nothing when there
// is none or this device may not withdraw it.
QCoro::Task<void> showGatheringAnnouncementWithdraw(AppServices& services, std::string groupId,
                                                    std::function<bool()> conversationShown,
                                                    std::function<bool()> conversationCurrent);

}  // namespace ulvox
