// The group media service in the running application: built over the
// transport's group engine and member links, the message history's guards,
// the history database and the attachment store, with the transfer
// attached to the transport as its group media endpoint. The attachment
// source and the database files come from the sides factory the graph is
// given; without one, the sides refuse every post and every file
// operation, while erasures and the transfer's start go on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/groups/group_media_service_sides.h"

namespace ulvox {

class AppServices;
class GroupMediaPresentations;
class GroupMediaService;
class GroupMediaTransfer;
class TimerFactory;

namespace transport {
class TransportGroupEntries;
}

// Attaches a transfer to the transport's group entries as their group
// media endpoint, with the peer revocation; answers the detach.
using GroupMediaAttach = std::function<std::function<void()>(
    std::shared_ptr<GroupMediaTransfer> transfer, std::function<QCoro::Task<void>(std::string peerId)> revoke)>;
// The entries outlive the callback's use.
GroupMediaAttach groupMediaAttach(transport::TransportGroupEntries& entries);

// What the sides factory answers when none is bound.
inline constexpr const char* kGroupMediaSidesUnbound = "Group media source unavailable";

// Builds the service over the registered graph; logs a failure to build it
// and answers none then. The timers outlive the service.
std::shared_ptr<GroupMediaService> buildGroupMediaService(AppServices& services,
                                                          std::function<void(const std::string&)> warn,
                                                          TimerFactory& timers, GroupMediaSidesFactory sides);

// The service in the role the group attachment tiles look for.
std::shared_ptr<GroupMediaPresentations> groupMediaPresentations(const std::shared_ptr<GroupMediaService>& service);

// The sides of the running application: the attachment source, the files
// over the history database and the attachment store, and the work journal
// in the database.
GroupMediaSides databaseGroupMediaSides(GroupMediaSideInputs inputs);

// Sides that hold nothing: every post fails with kGroupMediaSidesUnbound
// and every file operation is cancelled (tests that need the service but
// none of its files).
GroupMediaSides unboundGroupMediaSides(GroupMediaSideInputs inputs);

}  // namespace ulvox
