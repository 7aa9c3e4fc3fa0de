// What the group conversation needs of the group media service and the
// platform's file picker, bound over the registry: the attach entry's
// pick (one file of any type through the pickers, as a file operation, its
// size read without its bytes) and post (the picked path under its name),
// whether the service started, a model for each attachment row, and the
// bubble sheet's stop of a transfer with its confirmation. Also the
// changes of the groups a conversation follows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/groups/group_bubble_menu.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

class QObject;
class QQuickItem;

namespace ulvox {

class AppServices;
class AppUi;

namespace transport {
class TransportGroups;
}

// Calls `refresh` on `receiver` after every change of the groups, of their
// readiness, and of what the engine committed besides them (a queued send
// marked as taken ends a reaction's "Sending").
void followGroupChanges(transport::TransportGroups& cells, QObject* receiver, std::function<void()> refresh);

// Fills the conversation's media ports when a group media service is
// registered; `view` gives the conversation's page, over whose window the
// file dialog opens. `read` gains whether the service started, and the
// controller's refresh follows that.
void bindGroupChatMedia(GroupChatPorts& ports, AppServices& services, std::string groupId,
                        std::function<QQuickItem*()> view);
// The attach entry's pick: one file of any type through the registry's
// pickers, over the window of `view`'s page, as a file operation; its size
// read from the file system without its bytes. Nothing when the user
// picked nothing or file operations were retired; FormatError "Unreadable
// attachment" for a pick that is no file; StateError "File picker
// unavailable" without pickers.
QCoro::Task<std::optional<GroupPickedFile>> pickGroupFile(AppServices& services, std::function<QQuickItem*()> view);
// Connects the service's start to the conversation's refresh.
void followGroupMediaStart(AppServices& services, GroupChatController& controller);

// Stops the transfer of a post's attachment (the group media service's).
using GroupFileStop = std::function<QCoro::Task<void>(std::string groupId, std::string postId)>;
// The registered service's stop; unset when none is registered.
GroupFileStop groupMediaStop(AppServices& services);
// The sheet's stop of a transfer: the confirmation over the ui (the file's
// name, Cancel and a filled Stop transfer) and the stop; nothing bound
// without a stop.
void bindGroupBubbleStop(GroupBubbleMenuPorts& menu, GroupFileStop stop, std::weak_ptr<AppUi> ui);

}  // namespace ulvox
