// The group media service in the running application: built over the
// transport's group engine and member links, the message history's guards,
// the history database and the attachment store, with the transfer
// attached to the transport as its group media endpoint. The attachment
// source and the database files come from the sides factory the graph is
// given; without one, the sides refuse every start, so the service stays
// registered and not started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/groups/group_media_service_sides.h"

namespace ulvox {

class AppServices;
class GroupMediaService;
class TimerFactory;

// What the sides factory answers when none is bound.
inline constexpr const char* kGroupMediaSidesUnbound = "Group media source unavailable";

// Builds the service over the registered graph; logs a failure to build it
// and answers none then. The timers outlive the service.
std::shared_ptr<GroupMediaService> buildGroupMediaService(AppServices& services,
                                                          std::function<void(const std::string&)> warn,
                                                          TimerFactory& timers, GroupMediaSidesFactory sides);

// FIXME: the sides while the attachment source and the database files of
// group media are not bound here: every start fails with
// kGroupMediaSidesUnbound and every file operation is cancelled.
GroupMediaSides unboundGroupMediaSides(GroupMediaSideInputs inputs);

}  // namespace ulvox
